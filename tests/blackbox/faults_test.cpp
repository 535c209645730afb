// Faults through the real binary: out of descriptors, a backend that dies mid-transfer, a storm of
// client resets, a client that stops reading, TLS clients that stay silent, send broken records or
// speak plain text. Each ends at most the connections it touches.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/certs.hpp"
#include "support/daemon.hpp"
#include "support/mass.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/procinfo.hpp"
#include "support/tls_peers.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

// Reads until the connection ends; true when it ended by itself (an orderly end or a reset) rather
// than by the read bound giving up.
bool endsByItself(int fd) {
    char some[1 << 16];
    for (;;) {
        // The descriptor may not block (a TLS connection's does not after its handshake).
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return false;
        ssize_t n = ::recv(fd, some, sizeof some, 0);
        if (n > 0) continue;
        return n == 0 || errno == ECONNRESET;
    }
}

// The fault tests' common start: the daemon on the test's tunnels, most of them to an echo backend,
// and the count of its sockets at rest, which it must come back to once a fault has passed.
class Faults : public ::testing::Test {
protected:
    // The echo backend, started on first use: a test that forks a backend of its own does so before
    // any thread of the test runs.
    LoopbackServer& echo() {
        if (!echo_) echo_.emplace(echoHandler());
        return *echo_;
    }
    TunnelEntry toEcho() { return {.connectPort = echo().port()}; }
    // The same, its listener presenting the test server certificate.
    TunnelEntry tlsToEcho() {
        const TestPki& pki = testPki();
        TunnelEntry t = toEcho();
        t.listen = {{"certs", {certPair(pki.server.write(files_, "server", pki.intermediate.certPem()))}}};
        return t;
    }

    // Started, listening on every tunnel, and its sockets at rest counted.
    ::testing::AssertionResult start(const std::vector<TunnelEntry>& tunnels) {
        daemon_.emplace(tunnels);
        if (!daemon_->ready(tunnels)) return ::testing::AssertionFailure() << daemon_->proc().err();
        idle_ = openSockets(pid());
        if (!idle_) return ::testing::AssertionFailure() << "no count of the daemon's sockets";
        return ::testing::AssertionSuccess();
    }
    Background& proc() { return daemon_->proc(); }
    pid_t pid() { return proc().pid(); }
    // Waits (boundedly) until the daemon holds no more sockets than at rest: no connection was left behind.
    ::testing::AssertionResult backToIdle() {
        if (socketsDropTo(pid(), *idle_)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << openSockets(pid()).value_or(-1) << " sockets open, " << *idle_ << " at rest";
    }

private:
    std::optional<LoopbackServer> echo_;
    TempDir files_;
    std::optional<TunnelDaemon> daemon_;
    std::optional<int> idle_;
};

TEST_F(Faults, OutOfDescriptorsTheDaemonWarnsBacksOffAndRecovers) {
    const TunnelEntry t = toEcho();
    ASSERT_TRUE(start({t}));

    std::vector<Fd> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(boundedClient(t.listenPort));
        ASSERT_TRUE(echoes(held.back().get(), "held " + std::to_string(i)));
    }
    // Not one descriptor number to spare: every one below the soft limit is taken, so the next
    // accept fails with EMFILE. The daemon raises its soft limit only when it starts.
    rlimit lim{};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &lim), 0) << std::strerror(errno);
    lim.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(pid()).value());
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

    Fd waiting = boundedClient(t.listenPort);  // completed by the kernel, waiting in the listener's queue
    ASSERT_TRUE(sendAll(waiting.get(), "waited"));
    const std::string warning =
        "WARNING: Failed to build connect from client: " + t.name() + ".\n         Error: Too many open files.\n";
    ASSERT_TRUE(proc().waitErr(warning)) << proc().err();

    // A spinning accept loop would burn a CPU and write thousands of warnings in these seconds; the
    // pause between attempts (up to a second) keeps both small. The bounds are generous on purpose.
    const auto cpuBefore = cpuTime(pid()).value();
    const int warningsBefore = countOf(proc().err(), warning);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto cpuUsed = cpuTime(pid()).value() - cpuBefore;
    const int warnings = countOf(proc().err(), warning) - warningsBefore;
    std::printf("3 s out of descriptors: %lld ms of CPU time, %d warnings\n", static_cast<long long>(cpuUsed.count()),
                warnings);
    EXPECT_LT(cpuUsed, std::chrono::milliseconds(1000)) << "CPU time over 3 s of failing accepts";
    EXPECT_LT(warnings, 30) << "warnings over 3 s of failing accepts";

    // Connections already relayed go on meanwhile.
    EXPECT_TRUE(echoes(held[1].get(), "still relayed"));

    // One relay ends and gives back two descriptors below the limit (the relays took the lowest free
    // numbers when they opened): the waiting client is accepted, its backend dialled, and relayed.
    held[0] = Fd();
    shutdownWrite(waiting.get());
    EXPECT_EQ(readAll(waiting.get()), "waited") << proc().err();
    EXPECT_TRUE(proc().running());
}

TEST_F(Faults, ABackendKilledMidTransferEndsOnlyItsConnection) {
    EchoProcess doomed;  // started before any thread of this test
    const TunnelEntry toDoomed{.connectPort = doomed.port()}, toSteady = toEcho();
    ASSERT_TRUE(start({toDoomed, toSteady}));

    Fd steady = boundedClient(toSteady.listenPort);
    ASSERT_TRUE(echoes(steady.get(), "before"));

    Fd victim = boundedClient(toDoomed.listenPort);
    std::atomic<bool> sending{true};
    std::thread flooder([&] {
        const std::string chunk = payload(1 << 20, 31);
        while (sending && sendAll(victim.get(), chunk)) {
        }
    });
    char some[1 << 16];
    ASSERT_GT(::recv(victim.get(), some, sizeof some, MSG_WAITALL), 0);  // data is flowing both ways
    doomed.kill();

    // The relay ends: the client sees its connection end, not a hang.
    EXPECT_TRUE(endsByItself(victim.get())) << std::strerror(errno);
    sending = false;
    ::shutdown(victim.get(), SHUT_RDWR);
    flooder.join();
    victim = Fd();

    EXPECT_TRUE(echoes(steady.get(), "after"));
    EXPECT_EQ(roundTrip(toSteady.listenPort, "next"), "next");
    steady = Fd();
    // Nothing of the dead connection is left behind in the daemon.
    EXPECT_TRUE(backToIdle());
    EXPECT_TRUE(proc().running());
}

TEST_F(Faults, AStormOfClientResetsLeavesNothingBehind) {
    const TunnelEntry t = toEcho();
    ASSERT_TRUE(start({t}));

    const std::string big = payload(8 << 20, 41);
    std::string steadyGot;
    std::thread steady([&] { steadyGot = roundTrip(t.listenPort, big); });
    std::vector<std::thread> resetters;
    for (int i = 0; i < 200; ++i) {
        resetters.emplace_back([&, i] {
            Fd c = boundedClient(t.listenPort);
            if (!c || !sendAll(c.get(), payload(256 << 10, 100 + i))) return;
            char some[4096];
            ::recv(c.get(), some, sizeof some, 0);  // the relay is running: now vanish mid-transfer
            resetOnClose(c.get());
        });
    }
    for (auto& r : resetters) r.join();
    steady.join();
    EXPECT_EQ(digest(steadyGot), digest(big));
    // Every reset relay closed both its connections.
    EXPECT_TRUE(backToIdle());
    EXPECT_EQ(roundTrip(t.listenPort, "after the storm"), "after the storm");
    EXPECT_EQ(proc().err(), "SUCCESS: Start successfully.\n");
}

TEST_F(Faults, AClientThatStopsReadingBlocksNoOtherConnection) {
    // "flood" asks for far more than any buffer holds; anything else is echoed.
    constexpr size_t kFlood = 512 << 20;
    std::atomic<size_t> flooded{0};
    LoopbackServer backend([&](int fd) {
        char first[5];
        if (::recv(fd, first, sizeof first, MSG_WAITALL) != 5) return;
        if (std::string_view(first, 5) != "flood") {
            sendAll(fd, std::string_view(first, 5));
            echoHandler()(fd);
            return;
        }
        const std::string chunk = payload(1 << 20, 51);
        while (flooded < kFlood && sendAll(fd, chunk)) flooded += chunk.size();
    });
    const TunnelEntry t{.connectPort = backend.port()};
    ASSERT_TRUE(start({t}));

    Fd stalled = boundedClient(t.listenPort);
    ASSERT_TRUE(sendAll(stalled.get(), "flood"));  // and never reads
    for (int i = 0; i < 1000 && flooded < (1 << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(flooded.load(), size_t{1} << 20);

    for (int i = 0; i < 20; ++i) {
        const std::string mine = payload(1 << 20, 200 + i);
        EXPECT_EQ(digest(roundTrip(t.listenPort, mine)), digest(mine)) << i;
    }
    // The daemon holds back what the stalled client does not read instead of buffering it: the
    // flood stopped at what the socket buffers on its way hold.
    EXPECT_LT(flooded.load(), size_t{64} << 20);
    EXPECT_TRUE(proc().running());
}

TEST_F(Faults, SilentTlsClientsDelayNoOtherConnection) {
    const TunnelEntry t = tlsToEcho();
    ASSERT_TRUE(start({t}));

    // Connected, each with its backend dialled, and not one byte of a handshake.
    std::vector<Fd> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(boundedClient(t.listenPort));
    echo().waitAccepted(20, 10s);
    ASSERT_EQ(echo().accepted(), 20);

    SslCtx ctx = trustingClientContext(testPki().root.x509());
    for (int i = 0; i < 10; ++i) {
        TlsConn c = TlsConn::connect(t.listenPort, ctx.get());
        ASSERT_TRUE(c.ok()) << i;
        EXPECT_TRUE(echoes(c, "served while others wait " + std::to_string(i)));
    }
    // The silent ones are still waiting for their handshakes, untouched.
    char byte;
    for (Fd& s : silent) EXPECT_TRUE(::recv(s.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN);
    EXPECT_TRUE(proc().running());
}

TEST_F(Faults, BrokenTlsRecordsAndPlainTextEndOnlyTheirOwnConnection) {
    const TunnelEntry t = tlsToEcho();
    ASSERT_TRUE(start({t}));

    SslCtx ctx = trustingClientContext(testPki().root.x509());
    TlsConn steady = TlsConn::connect(t.listenPort, ctx.get());
    ASSERT_TRUE(steady.ok());
    ASSERT_TRUE(echoes(steady, "before"));

    struct Case {
        std::string what;
        std::string bytes;
        bool afterHandshake;  // written raw into an established TLS connection
    } cases[] = {
        {"plain text", "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n", false},
        {"a record of no known type", std::string("\x50\x03\x01\x00\x04", 5) + "abcd", false},
        {"a handshake record longer than TLS allows", std::string("\x16\x03\x01\xff\xff", 5) + payload(70000, 61),
         false},
        {"a ClientHello of garbage", std::string("\x16\x03\x01\x00\x40\x01\x00\x00\x3c", 9) + payload(60, 62), false},
        {"a forged application record", std::string("\x17\x03\x03\x00\x40", 5) + payload(64, 63), true},
        {"a record after the handshake that is not TLS", "not TLS at all\r\n", true},
    };
    for (const Case& c : cases) {
        TlsConn tls;
        Fd plain;
        int fd;
        if (c.afterHandshake) {
            tls = TlsConn::connect(t.listenPort, ctx.get());
            ASSERT_TRUE(tls.ok()) << c.what;
            fd = tls.fd();
        } else {
            plain = boundedClient(t.listenPort);
            fd = plain.get();
        }
        sendAll(fd, c.bytes);
        EXPECT_TRUE(endsByItself(fd)) << c.what;
        EXPECT_TRUE(echoes(steady, "still here after " + c.what)) << c.what;
    }
    // Each broken connection took its backend connection with it.
    steady.closeNotify();
    EXPECT_TRUE(backToIdle());
    EXPECT_TRUE(proc().running());
    EXPECT_EQ(proc().err(), "SUCCESS: Start successfully.\n");
}

}  // namespace
