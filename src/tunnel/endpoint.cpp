// One end of a connection: the plain TCP operations of the relay, or those of its TLS session.
#include "tunnel/endpoint.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vq::tunnel {
std::error_code socketError(int err) {
    if (wouldBlock(err)) return asio::error::would_block;
    return {err, asio::error::get_system_category()};
}

// MSG_DONTWAIT rather than the socket's mode: a socket whose first operation this is has not been made
// non-blocking yet, and making it so would take a call of its own.
ssize_t receiveNow(int fd, void* into, size_t size, int flags) {
    ssize_t got;
    do {
        got = ::recv(fd, into, size, flags | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got;
}

size_t sendSome(int fd, const void* data, size_t size, std::error_code& ec) {
    const auto* bytes = static_cast<const char*>(data);
    size_t taken = 0;
    while (taken < size) {
        ssize_t put = ::send(fd, bytes + taken, size - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
            taken += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        ec = put < 0 ? socketError(errno) : std::error_code(EPIPE, asio::error::get_system_category());
        break;
    }
    return taken;
}

size_t Endpoint::readNow(asio::mutable_buffer into, std::error_code& ec) {
    if (tls) return tls->readNow(into, ec);
    const ssize_t got = receiveNow(socket.native_handle(), into.data(), into.size());
    if (got > 0) return static_cast<size_t>(got);
    ec = got == 0 ? asio::error::eof : socketError(errno);
    return 0;
}

size_t Endpoint::writeNow(asio::const_buffer data, std::error_code& ec, asio::socket_base::wait_type& wait) {
    if (tls) return tls->writeNow(data, ec, wait);
    wait = asio::socket_base::wait_write;
    return sendSome(socket.native_handle(), data.data(), data.size(), ec);
}

void Endpoint::queueEnd() {
    if (tls) tls->queueEnd();
}

void Endpoint::shutdownSend() {
    std::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

void Endpoint::close() {
    std::error_code ignored;
    socket.close(ignored);
}

}  // namespace vq::tunnel
