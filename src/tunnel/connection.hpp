// One accepted connection: the backend dial within the tunnel's time limit, then the relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "config/model.hpp"
#include "tunnel/address.hpp"

namespace vq {

// Runs `attempt` under the time limit of a backend's `timeout` in whole seconds: 0 sets no limit of
// ours, a negative limit has already passed (the attempt is not even started). An attempt that runs
// out of time is cancelled and waited for; the result is then asio::error::timed_out. The TLS dial
// runs its connect and handshake together as one attempt.
asio::awaitable<std::error_code> withinTimeLimit(asio::awaitable<std::error_code> attempt, int32_t seconds);

// Connects `socket` to the host (an address, or a name resolved now) and port, trying every address
// in turn, and sets TCP_NODELAY once connected. The TLS dial runs it as the first half of its one
// attempt under withinTimeLimit.
asio::awaitable<std::error_code> connectTcp(asio::ip::tcp::socket& socket, HostPort target);

// Connects `socket` to the host address text within the time limit; the error names the address.
asio::awaitable<Status> dialTcp(asio::ip::tcp::socket& socket, std::string_view addressText, int32_t seconds);

// The body of one connection task: dials the tunnel's backend and hands both connections to their
// relay, or warns "Failed to dial to backend server: %s." and drops the client connection
// unanswered. Runs on the one I/O thread that owns `conn`, where the relay runs on after it.
asio::awaitable<void> handleConn(asio::ip::tcp::socket conn, std::shared_ptr<const Tunnel> tunnel, bool mono);

}  // namespace vq
