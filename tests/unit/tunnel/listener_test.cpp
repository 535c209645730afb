// Listening on host address text, and the pause schedule after accept failures.
#include "tunnel/listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/detached.hpp>
#include <atomic>
#include <new>

#include "platform.h"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "sync.hpp"

namespace {

using namespace vqtest;
using asio::ip::tcp;

// A listener opened on the text, or the error text.
struct Opened {
    std::optional<tcp::acceptor> acceptor;
    std::string error;
};

Opened listen(Context& context, const std::string& text) {
    return context.await([&](asio::any_io_executor ex) -> asio::awaitable<Opened> {
        vq::Result<tcp::acceptor> bound = co_await vq::bindTcp(ex, text);
        if (!bound) co_return Opened{std::nullopt, bound.error().text()};
        vq::Result<std::vector<tcp::acceptor>> listening = vq::listenersFor(std::move(*bound), nullptr);
        if (!listening) co_return Opened{std::nullopt, listening.error().text()};
        co_return Opened{std::move(listening->front()), ""};
    });
}

TEST(Listen, AnEmptyHostListensOnEveryLocalAddress) {
    Context context;
    Opened all = listen(context, ":0");
    ASSERT_EQ(all.error, "");
    int port = all.acceptor->local_endpoint().port();
    for (const char* host : {"127.0.0.1", "::1"}) {
        tcp::socket client(context.io);
        std::error_code ec;
        client.connect({asio::ip::make_address(host), static_cast<uint16_t>(port)}, ec);
        EXPECT_FALSE(ec) << host << ": " << ec.message();
    }
}

TEST(Listen, FailuresNameTheAddressAndTheCause) {
    Context context;
    LoopbackServer taken(echoHandler());
    std::string busy = "127.0.0.1:" + std::to_string(taken.port());
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {busy, "listen " + busy + ": Address already in use"},
        {"[[::1]]:0", "listen [[::1]]:0: malformed address: misplaced bracket"},
        {"192.0.2.1:0", "listen 192.0.2.1:0: Cannot assign requested address"},
        {"127.0.0.1:-1", "listen 127.0.0.1:-1: malformed address: invalid port"},
    };
    for (const Case& c : cases) EXPECT_EQ(listen(context, c.text).error, c.error) << c.text;
    EXPECT_EQ(listen(context, "localhost:0").error, "");
    EXPECT_EQ(listen(context, "[::1]:0").error, "");
}

TEST(Listen, EachLoopGetsAListenerOfItsOwnOnThePort) {
    vq::LoopPool loops(3);
    tcp::acceptor first(loops.executor(1), tcp::v4());  // bound, not yet listening
    first.bind({asio::ip::address_v4::loopback(), 0});
    const tcp::endpoint at = first.local_endpoint();
    vq::Result<std::vector<tcp::acceptor>> made = vq::listenersFor(std::move(first), &loops);
    ASSERT_TRUE(made) << made.error().text();
    std::vector<tcp::acceptor>& group = *made;
#if VQ_HAVE_REUSEPORT_GROUPS
    ASSERT_EQ(group.size(), 3u);
#else
    ASSERT_EQ(group.size(), 1u);
#endif
    for (size_t i = 0; i < group.size(); ++i) {
        EXPECT_EQ(group[i].local_endpoint(), at) << i;
        EXPECT_TRUE(group.size() == 1 || group[i].get_executor() == loops.executor(i)) << i;
    }
    // The kernel spreads new connections over the group: each listener takes some of them.
    std::vector<Fd> clients;
    for (int i = 0; i < 48; ++i) clients.push_back(connectLoopback(at.port()));
    for (size_t i = 0; i < group.size(); ++i) {
        group[i].non_blocking(true);
        int accepted = 0;
        std::error_code ec;
        while (!ec) {
            tcp::socket taken = group[i].accept(ec);
            if (ec) break;
            ++accepted;
            // Taken over from the listener: the relay sets no option of its own on accepted connections.
            tcp::no_delay noDelay;
            taken.get_option(noDelay);
            EXPECT_TRUE(noDelay.value()) << "listener " << i;
        }
        EXPECT_GT(accepted, 0) << "listener " << i;
    }
    // The port is still busy to anyone else, this program's next start included.
    Context context;
    const std::string busy = "127.0.0.1:" + std::to_string(at.port());
    EXPECT_EQ(listen(context, busy).error, "listen " + busy + ": Address already in use");
}

TEST(AcceptLoop, AFailureWhileStartingAConnectionLeavesTheTunnelAccepting) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    // The first connection's start throws, as if memory ran out there.
    static std::atomic<int> faults;
    faults = 1;
    struct Hook {
        Hook() {
            vq::connectionStartFaultForTests = [] {
                if (faults.fetch_sub(1) > 0) throw std::bad_alloc();
            };
        }
        ~Hook() { vq::connectionStartFaultForTests = nullptr; }
    } hook;
    LoopbackServer backend(echoHandler());
    Context context;
    const int port = freePort();
    asio::co_spawn(
        context.io,
        vq::initTunnel(
            {{.Addr = "127.0.0.1", .Port = port}, {.Addr = "127.0.0.1", .Port = backend.port(), .Timeout = 5}}, true),
        asio::detached);
    ASSERT_TRUE(waitListening(port));

    Fd dropped = connectLoopback(port);
    setIoBound(dropped.get(), 10);
    EXPECT_EQ(readAll(dropped.get()), "");
    Fd served = connectLoopback(port);
    ASSERT_TRUE(served);
    setIoBound(served.get(), 10);
    ASSERT_TRUE(sendAll(served.get(), "ping"));
    shutdownWrite(served.get());
    EXPECT_EQ(readAll(served.get()), "ping");
    EXPECT_EQ(backend.accepted(), 1);
}

TEST(AcceptPause, DoublesFromFiveMillisecondsUpToOneSecond) {
    using std::chrono::milliseconds;
    std::pair<int, milliseconds> cases[] = {
        {1, milliseconds(5)},    {2, milliseconds(10)},    {3, milliseconds(20)},        {8, milliseconds(640)},
        {9, milliseconds(1000)}, {10, milliseconds(1000)}, {1000000, milliseconds(1000)}};
    for (auto [failures, pause] : cases) EXPECT_EQ(vq::acceptPause(failures), pause) << failures;
}

}  // namespace
