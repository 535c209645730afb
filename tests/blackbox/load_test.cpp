// Load through the real binary: thousands of connections held at once through one tunnel, each one
// moving and checking its own bytes, and the daemon's memory back to its figure before the burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/certs.hpp"
#include "support/daemon.hpp"
#include "support/mass.hpp"
#include "support/procinfo.hpp"
#include "support/tls_peers.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

// Sanitizers keep freed memory in quarantine and add their own, so only plain builds can compare
// memory figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryComparable = false;
#else
constexpr bool kMemoryComparable = true;
#endif

// Descriptors the daemon may need beyond two per connection: its pipes for splicing, its listener,
// its event loop.
constexpr int kDaemonSpare = 256;

// The daemon's memory around one burst of connections.
struct Figures {
    long beforeKb = 0, peakKb = 0, afterKb = 0;
};

// Opens `count` connections through the tunnel on `port` and holds them all while each sends
// `bytes` and checks the echo; then closes them and waits until the daemon has closed its side.
Figures burst(TunnelDaemon& d, int port, int count, uint64_t bytes, SSL_CTX* tls) {
    const pid_t pid = d.proc().pid();
    const int idleSockets = openSockets(pid).value_or(0);
    Figures f;
    f.beforeKb = memoryKb(pid).value_or(0);
    MassClient clients(port, count, tls);
    EXPECT_EQ(clients.connectAll(std::chrono::seconds(30)), count) << clients.firstProblem();
    EXPECT_EQ(clients.exchange(bytes, std::chrono::seconds(40)), count) << clients.firstProblem();
    // Every connection is still there with nothing unexpected on it: all were held at once.
    EXPECT_EQ(clients.quiet(), count);
    EXPECT_EQ(clients.bytesVerified(), static_cast<uint64_t>(count) * bytes);
    f.peakKb = memoryKb(pid).value_or(0);
    clients.closeAll();
    EXPECT_TRUE(socketsDropTo(pid, idleSockets, std::chrono::seconds(30))) << "the daemon still holds connections";
    f.afterKb = memoryKb(pid).value_or(0);
    EXPECT_TRUE(d.proc().running());
    std::printf(
        "%d connections held at once, %llu bytes echoed and verified; daemon memory %ld KiB before, "
        "%ld KiB with every connection open, %ld KiB after\n",
        count, static_cast<unsigned long long>(clients.bytesVerified()), f.beforeKb, f.peakKb, f.afterKb);
    return f;
}

// Two bursts of the same size. The first leaves the allocator holding pages that it keeps for
// reuse (glibc keeps them resident while any small block on them lives on, such as the event
// loop's per-socket records, which Asio recycles), so the second is the one that must give back
// everything it took.
void burstsLeaveNothingBehind(TunnelDaemon& d, int port, int count, uint64_t bytes, SSL_CTX* tls) {
    Figures first = burst(d, port, count, bytes, tls);
    Figures second = burst(d, port, count, bytes, tls);
    if (kMemoryComparable) {
        const long slack = std::max(16L << 10, first.afterKb / 4);
        EXPECT_LE(second.afterKb, first.afterKb + slack)
            << "after the first burst " << first.afterKb << " KiB, after the second " << second.afterKb << " KiB";
        EXPECT_LE(second.peakKb, first.peakKb + slack);
    }
}

TEST(Load, TenThousandPlainConnectionsAtOnce) {
    EchoProcess backend;  // started before any thread of this test
    const long limit = raiseDescriptorLimit();
    const TunnelEntry t{.connectPort = backend.port()};
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    // The daemon inherits this process's limit and needs two descriptors per connection. A host
    // whose hard limit is below that holds what it can, and says so.
    const int count = static_cast<int>(std::min<long>(10000, (limit - kDaemonSpare) / 2));
    if (count < 10000)
        std::printf("the descriptor limit (%ld) leaves room for %d connections, not 10000\n", limit, count);
    burstsLeaveNothingBehind(d, t.listenPort, count, 32 << 10, nullptr);
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

TEST(Load, TwoThousandTlsConnectionsAtOnce) {
    EchoProcess backend;  // started before any thread of this test
    raiseDescriptorLimit();
    const TestPki& pki = testPki();
    TempDir files;
    const TestCert::Files server = pki.server.write(files, "server", pki.intermediate.certPem());
    const TunnelEntry t{.connectPort = backend.port(), .listen = {{"certs", {certPair(server)}}}};
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    // Every client checks the daemon's certificate against the test root.
    SslCtx tls = trustingClientContext(pki.root.x509());
    burstsLeaveNothingBehind(d, t.listenPort, 2000, 64 << 10, tls.get());
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

}  // namespace
