// A tunnel's listener and its accept loop.
#include "tunnel/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include "base/format.hpp"
#include "sys/listen_socket.hpp"
#include "tls/tunnel_setup.hpp"
#include "tunnel/address.hpp"
#include "tunnel/cap.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/shared_accept.hpp"

namespace vq::tunnel {
namespace {

using asio::ip::tcp;

tcp protocolOf(int family) { return family == AF_INET6 ? tcp::v6() : tcp::v4(); }

Result<tcp::acceptor> adopt(asio::any_io_executor ex, int fd, int family) {
    tcp::acceptor acceptor(ex);
    std::error_code ec;
    acceptor.assign(protocolOf(family), fd, ec);
    if (!ec) return acceptor;
    ::close(fd);
    return Error(ec.message());
}

}  // namespace

Result<tcp::acceptor> bindTcp(asio::any_io_executor ex, std::string_view addressText) {
    Result<HostPort> where = splitHostPort(addressText);
    if (!where) return Error(Format("listen %s: %s", {addressText, where.error().text()}));
    Result<int> fd = sys::bindTcpSocket(where->host, where->port);
    Result<sys::SocketAddress> bound = fd ? sys::boundTcpAddress(*fd) : fd.error();
    Result<tcp::acceptor> acceptor = bound ? adopt(ex, *fd, bound->family) : bound.error();
    if (fd && !bound) ::close(*fd);
    if (!acceptor) return Error(Format("listen %s: %s", {addressText, acceptor.error().text()}));
    return acceptor;
}

std::optional<tcp::acceptor> handedOver(asio::any_io_executor ex, const model::TCPListen& listen) {
    if (listen.Descriptor < 3) return std::nullopt;
    Result<sys::SocketAddress> bound = sys::boundTcpAddress(listen.Descriptor);
    // Anything but a TCP socket on the tunnel's own port was never ours to take.
    if (!bound || (listen.Port != 0 && bound->port != listen.Port)) return std::nullopt;
    Result<tcp::acceptor> acceptor = adopt(ex, listen.Descriptor, bound->family);
    if (!acceptor) return std::nullopt;
    return std::move(*acceptor);
}

void startConnection(asio::any_io_executor home, tcp::socket conn, std::shared_ptr<const tls::TunnelShared> shared,
                     Reporter& reporter, CapPlace place, ListenerSet* set, AcceptedAddresses addresses) {
    if (auto fault = connectionStartFaultForTests.load()) fault();
    asio::co_spawn(home,
                   handleConn(std::move(conn), std::move(shared), reporter, std::move(place),
                              set ? set->countConnection() : std::shared_ptr<void>(), addresses),
                   asio::detached);
}

Report acceptFailure(const std::string& name, const std::string& failure) {
    return Report::warning("Failed to build connect from client: %s.", {name}, Error(failure));
}

std::chrono::milliseconds acceptPause(int failures) {
    constexpr std::chrono::milliseconds kFirst{5}, kLongest{1000};
    std::chrono::milliseconds pause = kFirst;
    for (int i = 1; i < failures && pause < kLongest; ++i) pause *= 2;
    return std::min(pause, kLongest);
}

namespace {

// At the tunnel's cap: no accepting until one of its connections ends, so that new clients wait in the
// listen backlog rather than being accepted and dropped. An episode in which a client had to wait is
// warned once, when the first one comes, and its end once, as accepting resumes; a cap that is full
// while nobody else comes is no news.
asio::awaitable<void> untilBelowCap(tcp::acceptor& listener, ConnectionCap& cap, const std::string& name,
                                    Reporter& reporter) {
    if (!cap.full()) co_return;
    struct Episode {
        bool over = false, warned = false;
    };
    auto episode = std::make_shared<Episode>();
    listener.async_wait(
        tcp::acceptor::wait_read, [episode, name, &reporter, max = cap.max()](const std::error_code& ec) {
            if (ec || episode->over) return;
            episode->warned = true;
            reporter.report(Report::warning("Tunnel %s reached its connection limit (%d).", {name, max}));
        });
    co_await cap.untilFree();
    episode->over = true;
    std::error_code ignored;
    listener.cancel(ignored);
    if (episode->warned) reporter.report(Report::warning("Tunnel %s accepts connections again.", {name}));
}

// Accepts for ever, starting a connection task for every client on the loops in turn (without loops:
// on a strand of `base`, the tunnel's executor). After a failure it pauses before it tries again, and
// warns once per pause. The loop runs on its listener's executor, which its cap's wake-ups use too.
// With a listener set, the listener is registered there and the loop ends once the set stops accepting
// (the listeners were handed over); the set also counts the connections.
asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> listener,
                                 std::shared_ptr<const tls::TunnelShared> shared, LoopPool* loops, ListenerSet* set,
                                 Reporter& reporter, asio::any_io_executor base) {
    const std::string name = shared->tunnel.Name();
    if (set)
        set->add({shared->tunnel.Listen.Addr, shared->tunnel.Listen.Port,
                  [listener] { return listener->native_handle(); },
                  [listener] {
                      asio::post(listener->get_executor(), [listener] {
                          std::error_code ignored;
                          listener->close(ignored);
                      });
                  }});
    asio::steady_timer pause(listener->get_executor());
    auto cap = std::make_shared<ConnectionCap>(listener->get_executor(), shared->tunnel.Listen.MaxConnections);
    // The accept gives the client's address; the listener's own is every connection's local address
    // unless it listens on every address.
    AcceptedAddresses addresses;
    std::error_code unbound;
    if (tcp::endpoint local = listener->local_endpoint(unbound); !unbound && !local.address().is_unspecified())
        addresses.local = local;
    for (int failures = 0;;) {
        co_await untilBelowCap(*listener, *cap, name, reporter);
        std::string failure;
        // An exception here (memory running out, say) would end the accepting for good: it is one more
        // failed accept instead.
        try {
            std::error_code ec;
            // The connection's socket belongs to its executor from the start.
            asio::any_io_executor home = loops ? loops->executor(loops->nextLoop()) : asio::make_strand(base);
            tcp::socket conn =
                co_await listener->async_accept(home, addresses.peer, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                startConnection(home, std::move(conn), shared, reporter, cap->take(), set, addresses);
                failures = 0;
                continue;
            }
            // A connection taken as the listener closed is served above; after that nothing is accepted.
            if (set && set->stopping()) co_return;
            failure = ec.message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        reporter.report(acceptFailure(name, failure));
        pause.expires_after(acceptPause(++failures));
        std::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace

Status startListening(tcp::acceptor& listener) {
    // A relay must not hold small writes back: accepted connections take TCP_NODELAY from their listener
    // (Linux and the BSDs copy it), which saves setting it on each. A listener that refuses it still serves.
    std::error_code ec;
    listener.set_option(tcp::no_delay(true), ec);
    listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message());
    return std::nullopt;
}

asio::awaitable<Status> initTunnel(model::Tunnel tunnel, Reporter& reporter, LoopPool* loops, ListenerSet* listeners) {
    auto ex = co_await asio::this_coro::executor;
    // The accept loop and the wake-ups of its cap take turns on one strand, on an executor of any
    // number of threads (a loop has one).
    asio::any_io_executor listening = asio::make_strand(ex);
    // Connection tasks share the tunnel's record and TLS contexts read-only instead of copying them per
    // connection.
    auto prepared = std::make_shared<tls::TunnelShared>();
    prepared->tunnel = std::move(tunnel);
    const model::TCPListen& listenSide = prepared->tunnel.Listen;
    const std::string name = prepared->tunnel.Name();
    // Taken first, so that a tunnel that cannot start does not keep a handed-over socket open.
    std::optional<tcp::acceptor> given = handedOver(listening, listenSide);
    Outcome<Status> tls = prepareTls(*prepared);
    reporter.reportAll(tls.warnings);
    if (tls.abort) {
        reporter.report(*tls.abort);
        co_return Error(tls.abort->text());
    }
    Status failed = tls.value;
    const std::string address = hostAddress(listenSide.Addr, listenSide.Port);
    std::optional<tcp::acceptor> listener;
    if (!failed) {
        Result<tcp::acceptor> bound = given ? std::move(*given) : bindTcp(listening, address);
        if (!bound)
            failed = bound.status();
        else if (Status refused = startListening(*bound))
            failed = Error(Format("listen %s: %s", {address, refused->text()}));
        else
            listener.emplace(std::move(*bound));
    }
    if (failed) {
        reporter.report(Report::warning("Failed to start tunnel: %s.", {name}, failed));
        co_return failed;
    }
#if VQ_HAVE_EPOLL_EXCLUSIVE
    // Without a cap, whose count and wait live on one loop, every loop takes its own connections.
    if (loops && listenSide.MaxConnections == 0 && !loops->acceptSets().empty()) {
        std::error_code ec;
        const tcp::endpoint local = listener->local_endpoint(ec);
        listener->native_non_blocking(true, ec);
        const int fd = ec ? -1 : listener->release(ec);
        if (!ec) {
            acceptOnEveryLoop(fd, local, std::move(prepared), loops->acceptSets(), listeners, reporter);
            co_return std::nullopt;
        }
    }
#endif
    co_await asio::co_spawn(listening,
                            acceptLoop(std::make_shared<tcp::acceptor>(std::move(*listener)), std::move(prepared),
                                       loops, listeners, reporter, ex),
                            asio::use_awaitable);
    co_return std::nullopt;
}

}  // namespace vq::tunnel
