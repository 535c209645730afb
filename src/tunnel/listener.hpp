// A tunnel's listener and its accept loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/model.hpp"
#include "tunnel/loops.hpp"

namespace vq {

// Opens a TCP socket bound to the host address text, ready to listen; an empty host binds every local
// address (IPv6 and IPv4 together where the platform allows). A host name is resolved and its first
// address used. The error names the address.
asio::awaitable<Result<asio::ip::tcp::acceptor>> bindTcp(asio::any_io_executor ex, std::string_view addressText);

// The pause after the given number of accept failures in a row: 5 ms, doubling, at most 1 s. A
// listener that cannot accept (out of descriptors, say) would otherwise spin and flood the log.
std::chrono::milliseconds acceptPause(int failures);

// The listeners that serve the address the bound socket `first` has, by loop, all listening: where the
// platform spreads the connections of a port over a group of listeners, one per loop (`first` among
// them, on its own loop), else (without loops, or when the group cannot be made) `first` alone. The
// error is the one of `first` failing to listen.
Result<std::vector<asio::ip::tcp::acceptor>> listenersFor(asio::ip::tcp::acceptor first, LoopPool* loops);

// A test's means to make the accept loop fail where it starts a connection's task, as running out of
// memory there would: when set, it is called for every accepted connection before that, and may throw.
// The daemon never sets it.
inline std::atomic<void (*)()> connectionStartFaultForTests{nullptr};

// The body of one tunnel task: opens the listener and accepts for ever, starting a connection task
// for every client: on the loop of the listener that took it when each loop has one, else on the
// loops in turn (without loops: on a strand of the tunnel's own executor, with the default TLS
// library context). Whatever fails between one accept and the next (an exception included) is warned
// like a failed accept and accepting goes on after the pause. When the listener cannot be opened it warns "Failed to
// start tunnel: %s.", counts the failure with the supervisor and returns.
asio::awaitable<void> initTunnel(Tunnel tunnel, bool mono, LoopPool* loops = nullptr);

}  // namespace vq
