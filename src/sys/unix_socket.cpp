// The control socket's system calls: bind and connect on a path, the peer's credentials, and
// descriptors passed with SCM_RIGHTS.
#include "sys/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.h"
#include "sys/spawn.hpp"

namespace vq::sys {
namespace {

// A message's text is a few lines; a larger one is not ours.
constexpr size_t kMaxText = 16384;

Result<sockaddr_un> addressOf(const std::string& path) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (path.size() >= sizeof at.sun_path) return Error(path + ": name too long", ENAMETOOLONG);
    std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
    return at;
}

Result<int> unixSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd >= 0) fd = aboveStandardStreams(fd);
    if (fd < 0) return systemError("socket " + path, errno);
    return fd;
}

}  // namespace

Result<int> listenUnix(const std::string& path) {
    Result<sockaddr_un> at = addressOf(path);
    if (!at) return at.error();
    Result<int> fd = unixSocket(path);
    if (!fd) return fd;
    // Only a socket is ever replaced, never a file someone put there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    mode_t old = ::umask(0177);
    int failed = ::bind(*fd, reinterpret_cast<const sockaddr*>(&*at), sizeof *at);
    ::umask(old);
    if (failed == 0) failed = ::listen(*fd, 8);
    if (failed == 0) return fd;
    int code = errno;
    ::close(*fd);
    return systemError("listen " + path, code);
}

void boundUnixIo(int fd, int seconds) {
    timeval bound{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

Result<int> connectUnix(const std::string& path, int seconds) {
    Result<sockaddr_un> at = addressOf(path);
    if (!at) return at.error();
    Result<int> fd = unixSocket(path);
    if (!fd) return fd;
    boundUnixIo(*fd, seconds);
    if (::connect(*fd, reinterpret_cast<const sockaddr*>(&*at), sizeof *at) == 0) return fd;
    int code = errno;
    ::close(*fd);
    return systemError("connect " + path, code);
}

Result<uint32_t> peerUid(int fd) {
#if VQ_HAVE_GETPEEREID
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return systemError("getpeereid", errno);
    return static_cast<uint32_t>(uid);
#elif VQ_HAVE_SO_PEERCRED
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return systemError("SO_PEERCRED", errno);
    return static_cast<uint32_t>(cred.uid);
#else
    (void)fd;
    return Error("the peer's user id cannot be had here", ENOSYS);
#endif
}

Status sendWithFds(int fd, const std::string& text, const std::vector<int>& fds) {
    if (fds.size() > kMaxPassedFds || text.empty() || text.size() > kMaxText)
        return Error("control message out of bounds");
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    iovec iov{const_cast<char*>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t sent;
    while ((sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0) return systemError("send", errno);
    if (static_cast<size_t>(sent) != text.size()) return Error("send: message cut short");
    return std::nullopt;
}

Result<Received> receiveWithFds(int fd) {
    std::string text(kMaxText, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    iovec iov{text.data(), text.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = ::recvmsg(fd, &msg, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return systemError("receive", errno);
    Received r;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            passed = aboveStandardStreams(passed);
            if (passed >= 0) r.fds.push_back(passed);
        }
    }
    text.resize(static_cast<size_t>(got));
    r.text = std::move(text);
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        for (int passed : r.fds) ::close(passed);
        return Error("receive: message cut short");
    }
    return r;
}

}  // namespace vq::sys
