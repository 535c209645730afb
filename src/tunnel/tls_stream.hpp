// A TLS connection over a TCP socket, as the relay and the handshakes use it. The library reads the
// socket's descriptor itself; what it writes collects in the stream and leaves in one send per flight or
// per batch of records. An idle connection holds no buffer of ours (and, in the library's
// release-buffers mode, none of its own); Asio only says when the socket is ready.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <system_error>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tunnel {

// The TLS session of one endpoint of a connection, beside the socket it runs on: the socket stays the
// endpoint's, and the stream stays where it was made (the library's BIO points to it) and must not outlive
// the socket.
class TlsStream {
public:
    // The SSL is set to its role (server or client) by its maker.
    TlsStream(asio::ip::tcp::socket& socket, tls::SslPtr ssl);
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    asio::ip::tcp::socket& socket() { return *socket_; }
    const SSL* ssl() const { return ssl_.get(); }

    // Runs the whole handshake. The error says why it failed: the refusal of the peer's certificates when
    // that was the cause, the library's errors otherwise.
    asio::awaitable<Status> handshake();

    // The relay's operations, as Endpoint describes them. What the wait that a read which found nothing
    // starts waits for: the socket, whatever the library holds (a part of a record waits for its rest like
    // an empty socket), to become readable, or writable when what the read made the library say is stuck.
    // From then on the socket no longer counts as drained.
    asio::socket_base::wait_type beginReadWait();
    size_t readNow(asio::mutable_buffer into, std::error_code& ec);
    size_t writeNow(asio::const_buffer data, std::error_code& ec, asio::socket_base::wait_type& wait);
    void queueEnd();

    // What the library's BIO calls: the bytes it writes, what of them is still to go, and its flush.
    // False when no memory could be had for them.
    bool collect(const void* data, size_t size);
    size_t collectedBytes() const { return out_.size - out_.sent; }
    // Sends what has collected without waiting; true when nothing is left, false with ec would_block
    // when the socket is full.
    bool sendCollected(std::error_code& ec);
    // What the BIO's last read of the socket found: whether it took everything there was.
    void noteRead(bool drained) { socketDrained_ = drained; }
    // A handshake flight left; the BIO's next read, once, is left to the wait for the peer's answer.
    void noteFlightSent();
    bool takeFlightJustSent();

private:
    enum class Want { Read, Write };
    asio::awaitable<Status> runHandshake();
    asio::awaitable<std::error_code> wait(Want want);
    // Sends everything collected, waiting for the socket as needed.
    asio::awaitable<std::error_code> flush();
    // Why a read stopped: would_block (with what it waits for in readWants_), eof, or a failure.
    std::error_code readFailure(int result);
    // Whether the library holds bytes of the socket's it has not given out yet.
    bool holdsBytes() const;

    struct Collected {
        std::unique_ptr<unsigned char[]> bytes;  // held only while something waits to go out
        size_t size = 0, capacity = 0, sent = 0;
    };

    asio::ip::tcp::socket* socket_;
    tls::SslPtr ssl_;
    Collected out_;
    Want readWants_ = Want::Read;        // what the last read that could not go on waits for
    bool socketDrained_ = false;         // the last read of the socket took less than it asked for
    bool stoppedAtEmptySocket_ = false;  // the last readNow gave bytes and stopped for that reason
    std::error_code heldFailure_;        // what ended a readNow that gave bytes: the next one's answer
    bool handshaking_ = false;
    bool flightJustSent_ = false;  // since the flight left, the socket has not been read
};

}  // namespace vq::tunnel
