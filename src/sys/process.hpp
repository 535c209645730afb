// Running a helper command to completion while capturing what it writes to standard output.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vq::sys {

struct Captured {
    bool notFound = false;  // no such program in PATH: nothing was run
    Status error;           // the lookup's error, a failure to start, or a failure status
    std::string output;     // standard output, whatever the outcome
};

// Runs program (found through PATH; a match in a relative directory of PATH is refused, so the working
// directory cannot supply the command) with args, its standard input and error on /dev/null, and waits
// for it.
Captured runCapture(const std::string& program, const std::vector<std::string>& args);

}  // namespace vq::sys
