// Deadlines and limits through the real binary on loopback: the deadline of a TLS client's handshake,
// the idle timeout and the bound on half-closed connections, the connection cap with its warnings, and
// keep-alive on both sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform.h"
#include "support/certs.hpp"
#include "support/daemon.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tls_peers.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;
using namespace std::chrono_literals;

TunnelEntry tunnelTo(int backendPort, Json listen, Json connect = nullptr) {
    return {.connectPort = backendPort, .timeout = 5, .listen = std::move(listen), .connect = std::move(connect)};
}

// Whether something arrives on the descriptor within the time.
bool readable(int fd, std::chrono::milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A client that never speaks loses its connection at the deadline, and so does the backend dialled for
// it, with nothing written to either and nothing said; a client that completed its handshake in time
// is served on past the deadline.
TEST(HandshakeDeadline, DropsASilentClientAndItsBackendWithoutAWord) {
    TempDir certs;
    TestCert::Files server = testPki().server.write(certs, "server", testPki().intermediate.certPem());
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler("", received, /*afterEnd=*/true));
    LoopbackServer echo(echoHandler());
    const Json listenTls = {{"certs", {certPair(server)}}, {"handshake-timeout", 1}};
    const std::vector<TunnelEntry> tunnels{tunnelTo(backend.port(), listenTls), tunnelTo(echo.port(), listenTls)};
    TunnelDaemon daemon(tunnels);
    ASSERT_TRUE(daemon.ready(tunnels)) << daemon.proc().err();

    Fd silent = connectLoopback(tunnels[0].listenPort);
    ASSERT_TRUE(silent);
    setIoBound(silent.get(), 15);
    bool ended = false;
    EXPECT_EQ(readAll(silent.get(), &ended), "");
    EXPECT_TRUE(ended) << "the connection was reset or the read ran out of time";
    ASSERT_TRUE(received->waitFor(1));
    {
        std::lock_guard lock(received->mu);
        EXPECT_EQ(received->data[0], "");
        EXPECT_TRUE(received->clean[0]);
    }

    SslCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    TlsConn client = TlsConn::connect(tunnels[1].listenPort, ctx.get());
    ASSERT_TRUE(client.ok());
    std::this_thread::sleep_for(1500ms);  // past the deadline
    ASSERT_TRUE(client.send("after the deadline"));
    char reply[64];
    EXPECT_EQ(client.read(reply, sizeof reply), 18);
    EXPECT_EQ(std::string(reply, 18), "after the deadline");
    EXPECT_EQ(count(daemon.proc().err(), "WARNING"), 0u) << daemon.proc().err();
}

// The deadline counts from the accept, the dial included: a client whose backend does not answer is
// dropped at the deadline, silently, before the dial's own limit would warn.
TEST(HandshakeDeadline, ADialStillUnderWayEndsWithoutAWarning) {
    TempDir certs;
    TestCert::Files server = testPki().server.write(certs, "server");
    BlackHole hole;
    TunnelEntry t = tunnelTo(hole.port(), {{"certs", {certPair(server)}}, {"handshake-timeout", 1}});
    t.timeout = 30;
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    Fd client = connectLoopback(t.listenPort);
    ASSERT_TRUE(client);
    setIoBound(client.get(), 15);
    bool ended = false;
    EXPECT_EQ(readAll(client.get(), &ended), "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(daemon.proc().err().find("Failed to dial"), std::string::npos) << daemon.proc().err();
}

// With an idle timeout, a connection on which nothing moves is closed; one whose bytes keep coming
// stays open however long it lasts.
TEST(IdleTimeout, ClosesTheIdleConnectionAndKeepsTheActiveOne) {
    LoopbackServer echo(echoHandler());
    TunnelEntry t = tunnelTo(echo.port(), nullptr, {{"idle-timeout", 1}});
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    Fd idle = connectLoopback(t.listenPort), active = connectLoopback(t.listenPort);
    ASSERT_TRUE(idle && active);
    setIoBound(idle.get(), 15);
    setIoBound(active.get(), 15);
    ASSERT_TRUE(echoes(idle.get(), "once"));
    for (int i = 0; i < 6; ++i) {  // 2.4 s in all, each pause well inside the timeout
        ASSERT_TRUE(echoes(active.get(), "tick")) << i;
        std::this_thread::sleep_for(400ms);
    }
    bool ended = false;
    EXPECT_EQ(readAll(idle.get(), &ended), "");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(echoes(active.get(), "still here"));
}

// Once the client has ended its side, a backend that never ends its own keeps the connection only while
// its reply trickles in: every byte restarts the clock, and the first silence as long as the bound
// closes both. (Without `idle-timeout` the bound is 60 seconds: see the records' unit tests.)
TEST(IdleTimeout, AHalfClosedConnectionStaysOpenOnlyWhileBytesFlow) {
    std::atomic<bool> release{false};
    LoopbackServer backend([&release](int fd) {
        readAll(fd);  // up to the client's end of stream
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(700ms);
            sendAll(fd, "r");
        }
        while (!release) std::this_thread::sleep_for(20ms);  // and never ends its side
    });
    TunnelEntry t = tunnelTo(backend.port(), nullptr, {{"idle-timeout", 2}});
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    Fd client = connectLoopback(t.listenPort);
    ASSERT_TRUE(client);
    setIoBound(client.get(), 20);
    ASSERT_TRUE(sendAll(client.get(), "request"));
    shutdownWrite(client.get());
    bool ended = false;
    EXPECT_EQ(readAll(client.get(), &ended), "rrrrr");  // 3.5 s of trickle outlast the 2 s bound
    EXPECT_TRUE(ended);
    release = true;
}

// At the cap the tunnel accepts no more: the fourth client waits in the backlog, unserved (its backend is
// never dialled), until one of the three ends; each warning comes once.
TEST(ConnectionCap, TheClientBeyondTheCapWaitsUntilAPlaceIsFree) {
    LoopbackServer echo(echoHandler());
    TunnelEntry t = tunnelTo(echo.port(), {{"max-connections", 3}});
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    std::vector<Fd> served;
    for (int i = 0; i < 3; ++i) {
        served.push_back(connectLoopback(t.listenPort));
        setIoBound(served.back().get(), 15);
        ASSERT_TRUE(echoes(served.back().get(), "in")) << i;
    }
    Fd fourth = connectLoopback(t.listenPort);  // the kernel completes the connect; the tunnel does not accept
    ASSERT_TRUE(fourth);
    setIoBound(fourth.get(), 15);
    ASSERT_TRUE(sendAll(fourth.get(), "waiting"));
    const std::string reached = "WARNING: Tunnel " + t.name() + " reached its connection limit (3).\n";
    const std::string again = "WARNING: Tunnel " + t.name() + " accepts connections again.\n";
    ASSERT_TRUE(daemon.proc().waitErr(reached)) << daemon.proc().err();
    EXPECT_FALSE(readable(fourth.get(), 500ms));
    EXPECT_EQ(echo.accepted(), 3);

    served.erase(served.begin());  // one of the three ends
    char reply[16];
    ASSERT_EQ(::recv(fourth.get(), reply, 7, MSG_WAITALL), 7);
    EXPECT_EQ(std::string(reply, 7), "waiting");
    ASSERT_TRUE(daemon.proc().waitErr(again)) << daemon.proc().err();
    EXPECT_TRUE(echoes(served[0].get(), "still served"));
    const std::string err = daemon.proc().err();
    EXPECT_EQ(count(err, reached), 1u) << err;
    EXPECT_EQ(count(err, again), 1u) << err;
    EXPECT_EQ(count(err, "WARNING"), 2u) << err;
}

// The seconds left on the keep-alive timer of the established socket that `ss -o` lists under the
// filter (`sport = :P`, say), or -1 when it shows none.
int keepAliveSeconds(const std::string& side, int port) {
    RunResult r =
        run({.argv = {"/usr/bin/ss", "-tnoH", "state", "established", side, "=", ":" + std::to_string(port)}});
    const std::string marker = "timer:(keepalive,";
    size_t at = r.out.find(marker);
    if (at == std::string::npos) return -1;
    // "1min29sec", "59sec", "1min", "800ms"
    const std::string value =
        r.out.substr(at + marker.size(), r.out.find(',', at + marker.size()) - at - marker.size());
    int seconds = 0;
    for (size_t i = 0; i < value.size();) {
        size_t end = value.find_first_not_of("0123456789", i);
        const int n = std::stoi(value.substr(i, end - i));
        if (value.compare(end, 3, "min") == 0)
            seconds += 60 * n, i = end + 3;
        else if (value.compare(end, 3, "sec") == 0)
            seconds += n, i = end + 3;
        else
            i = end + 2;  // ms
    }
    return seconds;
}

// `ss -o` shows the keep-alive timer, counting down from the idle time set, on the accepted socket and on
// the dialled one; without the keys there is none.
TEST(KeepAlive, SetOnBothSocketsWithTheirIdleTimes) {
    if (::access("/usr/bin/ss", X_OK) != 0) GTEST_SKIP() << "ss is missing";
    LoopbackServer echo(echoHandler()), plainEcho(echoHandler());
    const std::vector<TunnelEntry> tunnels{tunnelTo(echo.port(), {{"keepalive", 70}}, {{"keepalive", 90}}),
                                           tunnelTo(plainEcho.port(), nullptr)};
    TunnelDaemon daemon(tunnels);
    ASSERT_TRUE(daemon.ready(tunnels)) << daemon.proc().err();
    std::vector<Fd> clients;
    for (const TunnelEntry& t : tunnels) {
        clients.push_back(connectLoopback(t.listenPort));
        setIoBound(clients.back().get(), 15);
        ASSERT_TRUE(echoes(clients.back().get(), "x"));
    }
    const int accepted = keepAliveSeconds("sport", tunnels[0].listenPort);
    const int dialled = keepAliveSeconds("dport", echo.port());
    EXPECT_GT(accepted, 0);
    EXPECT_GT(dialled, 0);
    // Without an idle time per socket the system's own applies.
    if (VQ_HAVE_TCP_KEEPIDLE || VQ_HAVE_TCP_KEEPALIVE) {
        EXPECT_TRUE(accepted > 60 && accepted <= 70) << accepted;
        EXPECT_TRUE(dialled > 80 && dialled <= 90) << dialled;
    }
    EXPECT_EQ(keepAliveSeconds("sport", tunnels[1].listenPort), -1);
    EXPECT_EQ(keepAliveSeconds("dport", plainEcho.port()), -1);
}

}  // namespace
