// Command-line options: the option table, the parser with its messages and statuses, the mode check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vq::cli {

// The process-wide settings taken from the command line; fixed once start-up is over.
struct Settings {
    bool foreground = false;
    bool daemon = false;
    bool showPid = false;
    bool showcfg = false;
    bool passphrase = false;
    bool help = false;
    bool version = false;
    bool mono = false;
    std::string config;  // empty when not given
};

// What the parser decided: go on with the settings, or end with `status` after writing `output`
// (its own line and listing) to standard error.
struct ParseOutcome {
    Settings settings;
    bool stop = false;
    int status = 0;
    std::string output;
};

// Parses the arguments after the program name; program is argument 0 as invoked (for the listing).
ParseOutcome parseOptions(std::string_view program, const std::vector<std::string>& args);

// The generic listing of the options that the parser writes after its problem line and for -h.
std::string optionListing(std::string_view program);

// True when more than one of --foreground, --daemon, --showcfg, --help and --version is on.
bool modesConflict(const Settings& s);
inline constexpr std::string_view kConflictMessage =
    "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.";

}  // namespace vq::cli
