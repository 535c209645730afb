// A tunnel's listener and its accept loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "base/result.hpp"
#include "model/records.hpp"
#include "tunnel/cap.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/loops.hpp"
#include "tunnel/takeover.hpp"

namespace vq::tunnel {

// Opens a TCP socket bound to the host address text, ready to listen; an empty host binds every local
// address (IPv6 and IPv4 together where the platform allows). A host name is resolved and its first
// address used. The error names the address.
Result<asio::ip::tcp::acceptor> bindTcp(asio::any_io_executor ex, std::string_view addressText);

// The socket that the launcher opened for this listening side and handed over (`Descriptor`), when it
// is a TCP socket bound to the side's port; nothing otherwise, and the tunnel opens its own.
std::optional<asio::ip::tcp::acceptor> handedOver(asio::any_io_executor ex, const model::TCPListen& listen);

// The pause after the given number of accept failures in a row: 5 ms, doubling, at most 1 s. A
// listener that cannot accept (out of descriptors, say) would otherwise spin and flood the log.
std::chrono::milliseconds acceptPause(int failures);

// Makes a bound socket listen: the tunnel's one listener, which no other socket may join (none has
// SO_REUSEPORT), so that nothing but this process receives the port's connections. The error is the
// system's.
Status startListening(asio::ip::tcp::acceptor& listener);

// A test's means to make the accept loop fail where it starts a connection's task, as running out of
// memory there would: when set, it is called for every accepted connection before that, and may throw.
// The daemon never sets it.
inline std::atomic<void (*)()> connectionStartFaultForTests{nullptr};

// Starts the task of a connection just accepted on `home`, where all its work runs; the set, when there
// is one, counts the connection while it lasts. Both ways of accepting start their connections here.
void startConnection(asio::any_io_executor home, asio::ip::tcp::socket conn,
                     std::shared_ptr<const tls::TunnelShared> shared, Reporter& reporter, CapPlace place,
                     ListenerSet* set, AcceptedAddresses addresses);

// The warning for a failed accept of the named tunnel.
Report acceptFailure(const std::string& name, const std::string& failure);

// The body of one tunnel task: opens the listener (or takes the one handed over) and accepts for ever on the task's
// loop, starting a connection task for every client on the loops in turn (without loops: on a strand of the tunnel's
// own executor). Where every loop can take from the one listener
// (VQ_HAVE_EPOLL_EXCLUSIVE, see tunnel/shared_accept.hpp), a tunnel with loops and without a cap does
// that instead, each connection staying on the loop that took it, and the task returns once they do.
// One listener per tunnel, whatever the number of loops, keeps the descriptors at rest to tunnels plus loops. With
// `max-connections` set it accepts only while fewer of the tunnel's connections are open: at the cap clients wait in
// the listen backlog, "Tunnel %s reached its connection limit (%d)." is warned as the first of them comes, and "Tunnel
// %s accepts connections again." when one ends. Whatever fails between one accept and the next (an exception included)
// is warned like a failed accept and accepting goes on after the pause. Its reports, and those of its connections, go
// to the reporter, which must outlive them. When the listener cannot be opened it warns "Failed to start tunnel: %s."
// and returns the failure; an abort of the TLS preparation is reported and returned as the failure too. A tunnel that
// started returns nothing else, and only where its loops accept for it. With `listeners`, the tunnel's listener is
// registered there for a takeover, and the accepting ends when the set stops it.
asio::awaitable<Status> initTunnel(model::Tunnel tunnel, Reporter& reporter, LoopPool* loops = nullptr,
                                   ListenerSet* listeners = nullptr);

}  // namespace vq::tunnel
