// The entry and its run modes: version, usage, display, daemon copy, foreground, launcher.
#pragma once

#include <new>
#include <string>

#include "cli/console.hpp"
#include "cli/options.hpp"

namespace vq::cli {

// What every mode may read about its own invocation.
struct Invocation {
    Settings settings;
    std::string program;  // argument 0 as invoked; empty when the argument list was empty
};

// Runs one step of a mode and gives back its result. An allocation failure in it ends the process
// with the step's status, as the step's other failures do, rather than with the signal of an
// uncaught exception.
template <typename Step>
decltype(auto) stepOrAbort(int status, const Console& console, Step&& step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        console.abortWith(status, "Out of memory.");
    }
}

// Writes the banner (not in the daemon copy) and the empty line, runs exactly one mode and ends the
// process: status 0 after the modes that come back, the mode's own status otherwise.
[[noreturn]] void runEntry(const Invocation& inv);

}  // namespace vq::cli
