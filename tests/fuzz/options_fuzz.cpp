// Fuzz target: parse arbitrary command lines and check that the outcome is consistent with itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"

namespace {

// The input is the command line with every argument ended by a zero byte; the first is the
// program name.
std::vector<std::string> splitArguments(std::string_view text) {
    std::vector<std::string> args;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string_view::npos) end = text.size();
        args.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

bool sameSettings(const vq::cli::Settings& a, const vq::cli::Settings& b) {
    return a.foreground == b.foreground && a.daemon == b.daemon && a.showPid == b.showPid && a.showcfg == b.showcfg &&
           a.passphrase == b.passphrase && a.help == b.help && a.version == b.version && a.mono == b.mono &&
           a.config == b.config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = splitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string program = args.front();
    args.erase(args.begin());

    vq::cli::ParseOutcome first = vq::cli::parseOptions(program, args);
    vq::cli::ParseOutcome again = vq::cli::parseOptions(program, args);
    if (first.stop != again.stop || first.status != again.status || first.output != again.output ||
        !sameSettings(first.settings, again.settings))
        std::abort();

    const std::string listing = vq::cli::optionListing(program);
    if (!first.stop) {
        // Going on means nothing was written and nothing ends the process.
        if (first.status != 0 || !first.output.empty()) std::abort();
    } else if (first.status == 0) {
        // -h alone ends with status 0, and it writes the listing and nothing else.
        if (first.output != listing) std::abort();
    } else {
        // Every syntax error is one problem line followed by the listing.
        if (first.status != 2 || !first.output.ends_with("\n" + listing)) std::abort();
        std::string_view line = std::string_view(first.output).substr(0, first.output.size() - listing.size() - 1);
        if (line.empty()) std::abort();
    }
    (void)vq::cli::modesConflict(first.settings);
    return 0;
}
