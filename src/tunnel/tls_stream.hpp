// A TLS connection over a TCP socket, as the relay and the handshakes use it. The library reads and
// writes the socket's descriptor itself, so an idle connection holds no buffer of ours (and, in the
// library's release-buffers mode, none of its own); Asio only says when the socket is ready.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <system_error>

#include "base/result.hpp"
#include "tls/openssl.hpp"
#include "tunnel/relay.hpp"

namespace vq {

class TlsStream {
public:
    // The SSL takes its role (server or client) from its context's method.
    TlsStream(asio::ip::tcp::socket socket, SslPtr ssl);

    asio::ip::tcp::socket& lowest_layer() { return socket_; }
    SSL* ssl() const { return ssl_.get(); }

    // Runs the whole handshake. The error says why it failed: the refusal of the peer's certificates when
    // that was the cause, the library's errors otherwise.
    asio::awaitable<Status> handshake();

    // The relay's operations, as StreamKind describes them.
    asio::awaitable<std::error_code> waitReadable();
    size_t readNow(asio::mutable_buffer into, std::error_code& ec);
    asio::awaitable<std::error_code> writeAll(asio::const_buffer data);
    // Sends close_notify and then ends the TCP sending side; errors are left to the reads.
    asio::awaitable<void> endSend();

private:
    enum class Want { Read, Write };
    asio::awaitable<std::error_code> wait(Want want);

    asio::ip::tcp::socket socket_;
    SslPtr ssl_;
    Want readWants_ = Want::Read;  // what the last read that could not go on waits for
};

template <>
struct StreamKind<TlsStream> {
    static constexpr bool plain = false;
    static asio::awaitable<void> endSend(TlsStream& s) { return s.endSend(); }
    static asio::awaitable<std::error_code> waitReadable(TlsStream& s) { return s.waitReadable(); }
    static size_t readNow(TlsStream& s, asio::mutable_buffer into, std::error_code& ec) { return s.readNow(into, ec); }
    static asio::awaitable<std::error_code> writeAll(TlsStream& s, asio::const_buffer data) { return s.writeAll(data); }
};

}  // namespace vq
