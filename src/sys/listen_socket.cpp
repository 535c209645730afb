// The bound socket of a listener: every local address, a literal address or a resolved name.
#include "sys/listen_socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sys/spawn.hpp"

namespace vq::sys {
namespace {

Error reason(int code) { return Error(std::strerror(code), code); }

Result<int> bindOn(const sockaddr* at, socklen_t length, bool dualStack) {
    int fd = ::socket(at->sa_family, SOCK_STREAM, 0);
    if (fd < 0) return reason(errno);
    fd = aboveStandardStreams(fd);
    if (fd < 0) return reason(errno);
    const int on = 1, off = 0;
    int failed = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (failed == 0 && dualStack) failed = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (failed == 0) failed = ::bind(fd, at, length);
    if (failed == 0) return fd;
    int code = errno;
    ::close(fd);
    return reason(code);
}

Result<int> bindEveryAddress(uint16_t port) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_any;
    Result<int> fd = bindOn(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, true);
    if (fd || fd.error().sysError() != EAFNOSUPPORT) return fd;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    return bindOn(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false);
}

}  // namespace

Result<int> bindTcpSocket(std::string_view host, uint16_t port) {
    if (host.empty()) return bindEveryAddress(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return rc == EAI_SYSTEM ? reason(errno) : Error(::gai_strerror(rc));
    Result<int> fd = bindOn(found->ai_addr, found->ai_addrlen, false);
    ::freeaddrinfo(found);
    return fd;
}

Result<SocketAddress> boundTcpAddress(int fd) {
    sockaddr_storage at{};
    socklen_t length = sizeof at;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0)
        return reason(errno);
    if (type != SOCK_STREAM) return Error("not a stream socket");
    if (at.ss_family == AF_INET) return SocketAddress{AF_INET, ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port)};
    if (at.ss_family == AF_INET6)
        return SocketAddress{AF_INET6, ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port)};
    return Error("not an internet socket");
}

}  // namespace vq::sys
