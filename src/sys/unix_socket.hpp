// Local packet sockets (message boundaries kept) for the control socket: listening on and connecting to a path, the
// peer's user id, and messages that carry descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vq::sys {

// A listening socket at the path, close-on-exec, reachable only by the owner (mode 0600); a stale
// socket left there by a process that ended is replaced.
Result<int> listenUnix(const std::string& path);

// A connection to the socket at the path, its reads and writes bounded by `seconds`. The error keeps
// the errno, so that a caller can tell "nobody there" (ENOENT, ECONNREFUSED) apart.
Result<int> connectUnix(const std::string& path, int seconds);

// Bounds the connection's reads and writes.
void boundUnixIo(int fd, int seconds);

// The effective user id of the process at the other end of a connected local socket.
Result<uint32_t> peerUid(int fd);

// One message: the text, and the descriptors as SCM_RIGHTS beside it (at most kMaxPassedFds).
inline constexpr size_t kMaxPassedFds = 64;
Status sendWithFds(int fd, const std::string& text, const std::vector<int>& fds);

// One message as sent above: its text and the descriptors it carried, made close-on-exec. An empty
// text with no error is the peer's end.
struct Received {
    std::string text;
    std::vector<int> fds;
};
Result<Received> receiveWithFds(int fd);

}  // namespace vq::sys
