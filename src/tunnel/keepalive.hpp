// TCP keep-alive on a connection's socket, so that a peer that vanished without a word is noticed.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>

namespace vq::tunnel {

// With `idleSeconds` above 0: SO_KEEPALIVE, the probes starting after that many seconds of idleness
// where the platform sets the time per socket (TCP_KEEPIDLE, or TCP_KEEPALIVE), after the system's own
// elsewhere. 0 leaves the socket as the platform makes it. A socket that refuses still relays.
void setKeepAlive(asio::ip::tcp::socket& socket, int32_t idleSeconds);

}  // namespace vq::tunnel
