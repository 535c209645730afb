// One accepted connection: the backend dial within the tunnel's time limit, then the relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/report.hpp"
#include "base/result.hpp"
#include "tls/openssl.hpp"
#include "tls/tunnel_setup.hpp"
#include "tunnel/tls_stream.hpp"

namespace vq {

// Connects `socket` to the host address text (host names resolved now, every address tried in
// turn) within the time limit of a backend's `timeout` in whole seconds: 0 sets no limit of ours, a
// negative limit has already passed (nothing is tried), and a dial that runs out of time is cancelled
// and fails as timed out. Sets TCP_NODELAY on success. The error names the address.
asio::awaitable<Status> dialTcp(asio::ip::tcp::socket& socket, std::string_view addressText, int32_t seconds);

// Connects `socket` to the host address text and completes a TLS client handshake of the backend
// side's settings on it, the two together within the side's time limit (as dialTcp's). The error names
// the address.
asio::awaitable<Result<TlsStream>> dialTls(asio::ip::tcp::socket& socket, const ClientTls& tls,
                                           const TCPConnect& connect, std::string_view addressText);

// The body of one connection task: dials the tunnel's backend (over TLS when the tunnel has a client
// context, after reporting again what building that context warned) and relays, or warns "Failed to
// dial to backend server: %s." and drops the client connection unanswered. Its reports go to reporter. On a TLS
// listener the client's handshake runs once the backend is reached; when it fails both connections are closed without a
// word. Runs on loop `loop` (whose TLS contexts it uses), or a strand of its own; it returns once the relay has both
// connections, and the relay goes on there without it.
asio::awaitable<void> handleConn(asio::ip::tcp::socket conn, std::shared_ptr<const TunnelShared> shared, size_t loop,
                                 Reporter& reporter);

}  // namespace vq
