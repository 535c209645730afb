// The usage screen of --help: the four ways to run the program, always coloured.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::cli {

// An option name, dashes included, in the screen's option colour.
std::string option(std::string_view name);

// The whole screen; execDir is the lookup of the executable's directory, whose failure selects the
// fixed wording of the first default location.
std::string usageScreen(const Result<std::string>& execDir);

// Writes the screen to standard output, with the directory of the executable that argv0 names.
void showUsage(std::string_view argv0);

}  // namespace vq::cli
