// The pass-phrase prompt: one line of secret input from standard input, echo switched off by /bin/stty.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::sys {

// What the prompt gives back: the line trimmed of white space, and the failure if there was one
// (the line may then still hold what was read; callers ignore it).
struct PasswordAnswer {
    std::string line;
    Status err;
};

// Writes the prompt (unchanged, nothing when empty) to writerFd, reads one line from standard
// input and ends with one line feed on writerFd, whatever happened. On a character device the
// terminal's echo is switched off for the read and back on after it. End of input is an error.
PasswordAnswer GetPassword(std::string_view prompt, int writerFd);

// The same with another terminal-settings program in place of /bin/stty, so tests can make it fail.
PasswordAnswer GetPasswordWith(std::string_view prompt, int writerFd, const std::string& sttyPath);

}  // namespace vq::sys
