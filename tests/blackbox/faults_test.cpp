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

namespace {

using namespace vqtest;

Fd client(int port) {
    Fd fd = connectLoopback(port);
    if (fd) setIoBound(fd.get(), 15);
    return fd;
}

// Sends `data`, ends the sending side and reads until the relay ends the connection.
std::string roundTrip(int port, const std::string& data) {
    Fd c = client(port);
    if (!c) return "<no connection>";
    std::thread sender([&] {
        sendAll(c.get(), data);
        shutdownWrite(c.get());
    });
    std::string got = readAll(c.get());
    sender.join();
    return got;
}

// One request and its echo on a connection that stays open.
bool echoes(int fd, const std::string& data) {
    if (!sendAll(fd, data)) return false;
    std::string got(data.size(), '\0');
    return ::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) && got == data;
}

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

// Waits (boundedly) until the daemon has at most `sockets` sockets open. Pipes kept for reuse do
// not count: only sockets tell whether a connection was left behind.
bool socketsDropTo(pid_t pid, int sockets) {
    for (int i = 0; i < 1000; ++i) {
        std::optional<int> open = openSockets(pid);
        if (open && *open <= sockets) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Faults, OutOfDescriptorsTheDaemonWarnsBacksOffAndRecovers) {
    LoopbackServer backend(echoHandler());
    TunnelConfig t{.listenPort = freePort(), .connectPort = backend.port()};
    ForegroundDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();
    const pid_t pid = d.proc().pid();

    std::vector<Fd> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(client(t.listenPort));
        ASSERT_TRUE(echoes(held.back().get(), "held " + std::to_string(i)));
    }
    // Not one descriptor number to spare: every one below the soft limit is taken, so the next
    // accept fails with EMFILE. The daemon raises its soft limit only when it starts.
    rlimit lim{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0) << std::strerror(errno);
    lim.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(pid).value());
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

    Fd waiting = client(t.listenPort);  // completed by the kernel, waiting in the listener's queue
    ASSERT_TRUE(sendAll(waiting.get(), "waited"));
    const std::string warning =
        "WARNING: Failed to build connect from client: " + tunnelName(t) + ".\n         Error: Too many open files.\n";
    ASSERT_TRUE(d.proc().waitErr(warning)) << d.proc().err();

    // A spinning accept loop would burn a CPU and write thousands of warnings in these seconds; the
    // pause between attempts (up to a second) keeps both small. The bounds are generous on purpose.
    const auto cpuBefore = cpuTime(pid).value();
    const int warningsBefore = countOf(d.proc().err(), warning);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto cpuUsed = cpuTime(pid).value() - cpuBefore;
    const int warnings = countOf(d.proc().err(), warning) - warningsBefore;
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
    EXPECT_EQ(readAll(waiting.get()), "waited") << d.proc().err();
    EXPECT_TRUE(d.proc().running());
}

TEST(Faults, ABackendKilledMidTransferEndsOnlyItsConnection) {
    EchoProcess doomed;  // started before any thread of this test
    LoopbackServer steadyBackend(echoHandler());
    TunnelConfig toDoomed{.listenPort = freePort(), .connectPort = doomed.port()};
    TunnelConfig toSteady{.listenPort = freePort(), .connectPort = steadyBackend.port()};
    ForegroundDaemon d({toDoomed, toSteady});
    ASSERT_TRUE(d.ready({toDoomed.listenPort, toSteady.listenPort})) << d.proc().err();
    const int idle = openSockets(d.proc().pid()).value();

    Fd steady = client(toSteady.listenPort);
    ASSERT_TRUE(echoes(steady.get(), "before"));

    Fd victim = client(toDoomed.listenPort);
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
    EXPECT_TRUE(socketsDropTo(d.proc().pid(), idle));
    EXPECT_TRUE(d.proc().running());
}

TEST(Faults, AStormOfClientResetsLeavesNothingBehind) {
    LoopbackServer backend(echoHandler());
    TunnelConfig t{.listenPort = freePort(), .connectPort = backend.port()};
    ForegroundDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();
    const pid_t pid = d.proc().pid();
    const int idle = openSockets(pid).value();

    const std::string big = payload(8 << 20, 41);
    std::string steadyGot;
    std::thread steady([&] { steadyGot = roundTrip(t.listenPort, big); });
    std::vector<std::thread> resetters;
    for (int i = 0; i < 200; ++i) {
        resetters.emplace_back([&, i] {
            Fd c = client(t.listenPort);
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
    EXPECT_TRUE(socketsDropTo(pid, idle)) << openSockets(pid).value_or(-1) << " sockets open, " << idle << " before";
    EXPECT_EQ(roundTrip(t.listenPort, "after the storm"), "after the storm");
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

TEST(Faults, AClientThatStopsReadingBlocksNoOtherConnection) {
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
    TunnelConfig t{.listenPort = freePort(), .connectPort = backend.port()};
    ForegroundDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    Fd stalled = client(t.listenPort);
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
    EXPECT_TRUE(d.proc().running());
}

// A tunnel whose listener presents the test server certificate.
TunnelConfig tlsTunnel(const TempDir& files, int backendPort) {
    const TestPki& pki = testPki();
    const TestCert::Files server = pki.server.write(files, "server", pki.intermediate.certPem());
    return {.listenPort = freePort(),
            .connectPort = backendPort,
            .listenExtra = "\"certs\": [{\"cert\": \"" + server.cert + "\", \"key\": \"" + server.key + "\"}]"};
}

// One request and its echo over TLS on a connection that stays open.
bool tlsEchoes(TlsConn& c, const std::string& data) {
    if (!c.send(data)) return false;
    std::string got;
    char buf[4096];
    while (got.size() < data.size()) {
        int n = c.read(buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got == data;
}

TEST(Faults, SilentTlsClientsDelayNoOtherConnection) {
    LoopbackServer backend(echoHandler());
    TempDir files;
    TunnelConfig t = tlsTunnel(files, backend.port());
    ForegroundDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    // Connected, each with its backend dialled, and not one byte of a handshake.
    std::vector<Fd> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(client(t.listenPort));
    for (int i = 0; i < 1000 && backend.accepted() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(backend.accepted(), 20);

    SslCtx ctx = trustingClientContext(testPki().root.x509());
    for (int i = 0; i < 10; ++i) {
        TlsConn c = TlsConn::connect(t.listenPort, ctx.get());
        ASSERT_TRUE(c.ok()) << i;
        EXPECT_TRUE(tlsEchoes(c, "served while others wait " + std::to_string(i)));
    }
    // The silent ones are still waiting for their handshakes, untouched.
    char byte;
    for (Fd& s : silent) EXPECT_TRUE(::recv(s.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN);
    EXPECT_TRUE(d.proc().running());
}

TEST(Faults, BrokenTlsRecordsAndPlainTextEndOnlyTheirOwnConnection) {
    LoopbackServer backend(echoHandler());
    TempDir files;
    TunnelConfig t = tlsTunnel(files, backend.port());
    ForegroundDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();
    const pid_t pid = d.proc().pid();
    const int idle = openSockets(pid).value();

    SslCtx ctx = trustingClientContext(testPki().root.x509());
    TlsConn steady = TlsConn::connect(t.listenPort, ctx.get());
    ASSERT_TRUE(steady.ok());
    ASSERT_TRUE(tlsEchoes(steady, "before"));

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
            plain = client(t.listenPort);
            fd = plain.get();
        }
        sendAll(fd, c.bytes);
        EXPECT_TRUE(endsByItself(fd)) << c.what;
        EXPECT_TRUE(tlsEchoes(steady, "still here after " + c.what)) << c.what;
    }
    // Each broken connection took its backend connection with it.
    steady.closeNotify();
    EXPECT_TRUE(socketsDropTo(pid, idle)) << openSockets(pid).value_or(-1) << " sockets open, " << idle << " before";
    EXPECT_TRUE(d.proc().running());
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

}  // namespace
