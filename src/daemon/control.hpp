// Where the control socket of a configuration's daemon copy lives, and the directory the launcher
// prepares for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::daemon {

// Every daemon user has a directory of its own below this one, which only that user (and root) may
// enter.
inline constexpr std::string_view kControlBase = "/var/run/velquarto";

// The control socket for the located configuration path: "<base>/<uid>/<hash of the absolute
// path>.sock", so that every configuration has its own and the name stays short enough for a socket.
Result<std::string> controlPath(std::string_view configPath, uint32_t uid);

// Makes the socket's directory (and the base) when missing, owned by the user and group with mode
// 0700; a directory that is there already is given that owner and mode.
Status prepareControlDirectory(const std::string& socketPath, uint32_t uid, uint32_t gid);

// With takeover the launcher returns once the copy it started has taken the listeners over and
// reported its start, so that a client which connects after a reload meets the new configuration.
// The copy closes its end of this pipe then (or by ending); `read` closes on exec, `write` is passed.
struct StartSignal {
    int read = -1;
    int write = -1;
};
Result<StartSignal> openStartSignal();

// Closes the launcher's copy of the write end, then waits until the copy has closed its own, at most
// `bound`, and closes the read end.
void awaitStart(const StartSignal& signal, std::chrono::milliseconds bound);

}  // namespace vq::daemon
