// The entry and its run modes: version, usage, display, daemon copy, foreground, launcher.
#pragma once

#include <string>

#include "cli/options.hpp"

namespace vq {

// What every mode may read about its own invocation.
struct Invocation {
    Settings settings;
    std::string program;  // argument 0 as invoked; empty when the argument list was empty
};

// Writes the banner (not in the daemon copy) and the empty line, runs exactly one mode and ends the
// process: status 0 after the modes that come back, the mode's own status otherwise.
[[noreturn]] void runEntry(const Invocation& inv);

}  // namespace vq
