// One end of a connection as the relay sees it: a TCP socket with an optional TLS session on it, and the
// operations the relay engines move bytes with, through the session when there is one.
#pragma once

#include <sys/types.h>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <system_error>
#include <utility>

#include "tunnel/tls_stream.hpp"

namespace vq::tunnel {

// Whether a read wait ends at once for what has come in already, end of stream included: Asio's epoll
// reactor arms the descriptor anew for each wait. Where waits see only new arrivals (kqueue's
// edge-triggered filters), a read, not a wait, must find out what the socket holds.
#if defined(ASIO_HAS_EPOLL)
inline constexpr bool kWaitReportsWhatIsThere = true;
#else
inline constexpr bool kWaitReportsWhatIsThere = false;
#endif

// Whether a failed call's errno says the socket has nothing or no room now.
inline bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A failed call's errno as the relay's error: would_block for a socket that has nothing or no room now.
std::error_code socketError(int err);

// Receives what the socket holds now, never waiting (whatever its mode) and never cut short by a
// signal: recv's result, errno telling why when it is negative. The one receive call of the relays, the
// TLS stream and the PROXY header.
ssize_t receiveNow(int fd, void* into, size_t size, int flags = 0);

// Sends what the socket takes now, never waiting (whatever its mode): all of it, or up to where `ec`
// says the socket is full (would_block) or failed. The one send loop of the relays and the TLS stream.
size_t sendSome(int fd, const void* data, size_t size, std::error_code& ec);

// Stays where it was made: a TLS session on it points to its socket.
struct Endpoint {
    explicit Endpoint(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Calls handler(error_code) once a read can make progress: an operation of the socket itself, with no
    // coroutine of its own, which an idle connection would keep.
    template <class Handler>
    void waitReadable(Handler&& handler) {
        socket.async_wait(tls ? tls->beginReadWait() : asio::socket_base::wait_read, std::forward<Handler>(handler));
    }
    // Reads what is there, as much as fits, without waiting: would_block when nothing is, eof at the end of
    // the stream.
    size_t readNow(asio::mutable_buffer into, std::error_code& ec);
    // Takes what the stream takes of the bytes without waiting; would_block, with what to wait for in
    // `wait`, while bytes are left or have not left the stream yet (called again with the bytes left, none
    // at the end).
    size_t writeNow(asio::const_buffer data, std::error_code& ec, asio::socket_base::wait_type& wait);
    // Queues what tells the peer no more data comes (TLS: close_notify; TCP: nothing), to leave through
    // writeNow.
    void queueEnd();
    // Then ends the TCP sending side; errors are left to the reads.
    void shutdownSend();
    // Closes the socket, errors ignored.
    void close();

    asio::ip::tcp::socket socket;
    std::optional<TlsStream> tls;
};

}  // namespace vq::tunnel
