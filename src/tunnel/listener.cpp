// A tunnel's listener and its accept loop.
#include "tunnel/listener.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/console.hpp"
#include "platform.h"
#include "tunnel/address.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/supervisor.hpp"
#include "tunnel/tls_setup.hpp"

namespace vq {
namespace {

using asio::ip::tcp;

std::error_code bindOn(tcp::acceptor& acceptor, const tcp::endpoint& at, bool dualStack) {
    std::error_code ec;
    acceptor.open(at.protocol(), ec);
    // Lets a restarted daemon listen again while old connections linger in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.bind(at, ec);
    return ec;
}

asio::awaitable<std::error_code> bindTo(tcp::acceptor& acceptor, const HostPort& where) {
    std::error_code ec;
    if (where.host.empty()) {
        ec = bindOn(acceptor, tcp::endpoint(tcp::v6(), where.port), true);
        if (ec == asio::error::address_family_not_supported) {
            acceptor.close(ec);
            ec = bindOn(acceptor, tcp::endpoint(tcp::v4(), where.port), false);
        }
        co_return ec;
    }
    asio::ip::address literal = asio::ip::make_address(where.host, ec);
    if (!ec) co_return bindOn(acceptor, tcp::endpoint(literal, where.port), false);
    tcp::resolver resolver(acceptor.get_executor());
    auto found = co_await resolver.async_resolve(where.host, std::to_string(where.port),
                                                 tcp::resolver::numeric_service | tcp::resolver::passive,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_return bindOn(acceptor, found.begin()->endpoint(), false);
}

std::error_code startListening(tcp::acceptor& acceptor) {
    // A relay must not hold small writes back: accepted connections take TCP_NODELAY from their listener
    // (Linux and the BSDs copy it), which saves setting it on each. A listener that refuses it still serves.
    std::error_code ec;
    acceptor.set_option(tcp::no_delay(true), ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> bindTcp(asio::any_io_executor ex, std::string_view addressText) {
    Result<HostPort> where = splitHostPort(addressText);
    if (!where) co_return Error(Format("listen %s: %s", {addressText, where.error().text()}));
    tcp::acceptor acceptor(ex);
    std::error_code ec = co_await bindTo(acceptor, *where);
    if (ec) co_return Error(Format("listen %s: %s", {addressText, ec.message()}));
    co_return std::move(acceptor);
}

std::chrono::milliseconds acceptPause(int failures) {
    constexpr std::chrono::milliseconds kFirst{5}, kLongest{1000};
    std::chrono::milliseconds pause = kFirst;
    for (int i = 1; i < failures && pause < kLongest; ++i) pause *= 2;
    return std::min(pause, kLongest);
}

namespace {

// Accepts for ever, starting a connection task for every client: on `ownLoop` when the listener
// belongs to one loop of a group, else on the loops in turn (without loops: on a strand of the
// listener's executor).
asio::awaitable<void> acceptLoop(tcp::acceptor listener, std::shared_ptr<const TunnelShared> shared,
                                 std::optional<size_t> ownLoop, LoopPool* loops, bool mono) {
    const std::string name = shared->tunnel.Name();
    asio::steady_timer pause(listener.get_executor());
    for (int failures = 0;;) {
        std::string failure;
        // An exception here (memory running out, say) would end the accepting for good: it is one more
        // failed accept instead.
        try {
            std::error_code ec;
            // The connection's socket belongs to its executor from the start.
            const size_t loop = ownLoop ? *ownLoop : loops ? loops->nextLoop() : 0;
            asio::any_io_executor home = loops ? loops->executor(loop) : asio::make_strand(listener.get_executor());
            tcp::socket conn = co_await listener.async_accept(home, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                if (auto fault = connectionStartFaultForTests.load()) fault();
                asio::co_spawn(home, handleConn(std::move(conn), shared, loop, mono), asio::detached);
                failures = 0;
                continue;
            }
            failure = ec.message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        warn(mono, "Failed to build connect from client: %s.", {name}, Error(failure));
        pause.expires_after(acceptPause(++failures));
        std::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace

#if VQ_HAVE_REUSEPORT_GROUPS
namespace {

void shareable(tcp::acceptor& a, bool on, std::error_code& ec) {
    const int value = on ? 1 : 0;
    if (!ec && ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) != 0)
        ec.assign(errno, std::system_category());
}

// The loop whose executor `a` has, or loops.size().
size_t loopOf(tcp::acceptor& a, LoopPool& loops) {
    for (size_t i = 0; i < loops.size(); ++i)
        if (loops.executor(i) == a.get_executor()) return i;
    return loops.size();
}

}  // namespace
#endif

Result<std::vector<tcp::acceptor>> listenersFor(tcp::acceptor first, [[maybe_unused]] LoopPool* loops) {
    std::vector<tcp::acceptor> group;
#if VQ_HAVE_REUSEPORT_GROUPS
    const size_t count = loops ? loops->size() : 0;
    const size_t firstLoop = loops ? loopOf(first, *loops) : 0;
    std::error_code ec;
    const tcp::endpoint at = first.local_endpoint(ec);
    asio::ip::v6_only v6only(false);
    if (!ec && at.protocol() == tcp::v6()) first.get_option(v6only, ec);
    if (count > 1 && firstLoop < count && !ec) {
        // The first listener was bound without the option, so a port that another program (or another
        // copy of this one) holds was refused as busy; only now may further listeners join it. All are
        // bound before any listens, so that a listener on the port means the whole group is there.
        shareable(first, true, ec);
        for (size_t i = 0; i < count && !ec; ++i) {
            tcp::acceptor& next = group.emplace_back(loops->executor(i));
            if (i == firstLoop) continue;
            next.open(at.protocol(), ec);
            shareable(next, true, ec);
            if (!ec) next.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec && at.protocol() == tcp::v6()) next.set_option(v6only, ec);
            if (!ec) next.bind(at, ec);
        }
        if (!ec) {
            group[firstLoop] = std::move(first);
            for (size_t i = 0; i < count && !ec; ++i) ec = startListening(group[(firstLoop + i) % count]);
            if (!ec) return group;
            first = std::move(group[firstLoop]);
        }
        // The first listener goes on alone: the others close (with any connection the kernel gave them
        // already), and no other listener may join it any more.
        group.clear();
        std::error_code ignored;
        shareable(first, false, ignored);
    }
#endif
    // Its failure to listen is the tunnel's.
    if (std::error_code failed = startListening(first)) return Error(failed.message());
    group.push_back(std::move(first));
    return group;
}

asio::awaitable<void> initTunnel(Tunnel tunnel, bool mono, LoopPool* loops) {
    auto ex = co_await asio::this_coro::executor;
    // Connection tasks share the tunnel's record and TLS contexts read-only instead of copying them per
    // connection.
    auto prepared = std::make_shared<TunnelShared>();
    prepared->tunnel = std::move(tunnel);
    const TCPListen& listenSide = prepared->tunnel.Listen;
    const std::string name = prepared->tunnel.Name();
    Status failed = prepareTls(*prepared, mono, loops ? loops->libraries() : std::vector<LibraryContext>{nullptr});
    const std::string address = hostAddress(listenSide.Addr, listenSide.Port);
    std::vector<tcp::acceptor> group;
    if (!failed) {
        Result<tcp::acceptor> bound = co_await bindTcp(ex, address);
        if (!bound)
            failed = bound.status();
        else if (Result<std::vector<tcp::acceptor>> listening = listenersFor(std::move(*bound), loops))
            group = std::move(*listening);
        else
            failed = Error(Format("listen %s: %s", {address, listening.error().text()}));
    }
    std::shared_ptr<const TunnelShared> shared = std::move(prepared);
    if (failed) {
        warn(mono, "Failed to start tunnel: %s.", {name}, failed);
        countFailedStart(mono);
        co_return;
    }
    if (group.size() == 1) {
        co_await acceptLoop(std::move(group[0]), std::move(shared), std::nullopt, loops, mono);
        co_return;
    }
    for (size_t i = 0; i < group.size(); ++i)
        asio::co_spawn(loops->executor(i), acceptLoop(std::move(group[i]), shared, i, loops, mono), asio::detached);
}

}  // namespace vq
