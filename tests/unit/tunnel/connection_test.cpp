// A connection's backend dial: addresses, names, refusals and the time limit, over TCP and with TLS.
#include "tunnel/connection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "descriptors.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/reports.hpp"
#include "sync.hpp"
#include "tls/client_context.hpp"

namespace {

using namespace vqtest;
using asio::ip::tcp;

// Starts one dial, as a connection of a tunnel with the backend side `side` does (over TLS with the
// context `tls`, when given); the future holds the error text, or "" for a connection made.
std::future<std::string> startDial(Context& context, const vq::model::TCPConnect& side,
                                   std::optional<vq::tls::ClientTls> tls = std::nullopt) {
    auto shared = std::make_shared<vq::tls::TunnelShared>();
    shared->tunnel.Connect = side;
    shared->client = std::move(tls);
    return context.start([shared](asio::any_io_executor ex) {
        return [](asio::any_io_executor ex,
                  std::shared_ptr<vq::tls::TunnelShared> shared) -> asio::awaitable<std::string> {
            // dialBackend only returns its failure: the warning is the connection's, once it is over.
            ReportLog reports;
            auto connection = std::make_shared<vq::tunnel::Connection>(tcp::socket(ex), shared, reports);
            vq::Status failed = co_await connection->dialBackend();
            co_return failed ? failed->text() : "";
        }(ex, shared);
    });
}

std::string dial(Context& context, const vq::model::TCPConnect& side,
                 std::optional<vq::tls::ClientTls> tls = std::nullopt) {
    return startDial(context, side, std::move(tls)).get();
}

vq::model::TCPConnect backendAt(const std::string& address, int port, int32_t seconds) {
    return {.Addr = address, .Port = port, .Timeout = seconds};
}

TEST(Dial, ReachesLiveBackendsByAddressAndByName) {
    Context context;
    LoopbackServer backend(echoHandler());
    EXPECT_EQ(dial(context, backendAt("127.0.0.1", backend.port(), 0)), "");
    EXPECT_EQ(dial(context, backendAt("127.0.0.1", backend.port(), 5)), "");
    // localhost may name ::1 first, where nothing listens: the next address is tried.
    EXPECT_EQ(dial(context, backendAt("localhost", backend.port(), 5)), "");
    EXPECT_TRUE(backend.waitAccepted(3));
}

TEST(Dial, FailuresNameTheAddressAndTheCause) {
    Context context;
    LoopbackServer backend(echoHandler());
    const int live = backend.port(), dead = freePort();
    BlackHole hole;
    const std::string at = "dial 127.0.0.1:";
    struct Case {
        vq::model::TCPConnect side;
        std::string error;
    } cases[] = {
        {backendAt("127.0.0.1", dead, 0), at + std::to_string(dead) + ": Connection refused"},
        {backendAt("127.0.0.1", dead, 3), at + std::to_string(dead) + ": Connection refused"},
        // A limit already passed: not even tried.
        {backendAt("127.0.0.1", live, -1), at + std::to_string(live) + ": Connection timed out"},
        {backendAt("127.0.0.1", hole.port(), 1), at + std::to_string(hole.port()) + ": Connection timed out"},
        {backendAt("[::1]", 443, 1), "dial [[::1]]:443: malformed address: misplaced bracket"},
        {backendAt("127.0.0.1", 70000, 1), "dial 127.0.0.1:70000: malformed address: invalid port"},
    };
    for (const Case& c : cases) EXPECT_EQ(dial(context, c.side), c.error) << c.error;
    EXPECT_EQ(backend.accepted(), 0);
}

// Many dials at once on a loop of several threads, so that sockets are opened while another thread
// waits for readiness: a dial's wait ends only when its own connect has an answer, and every dial to
// the silent backend runs out of time.
TEST(Dial, ManyAtOnceToASilentBackendAllRunOutOfTime) {
    Context context;
    BlackHole hole;
    const vq::model::TCPConnect silent = backendAt("127.0.0.1", hole.port(), 1);
    const std::string timedOut = "dial 127.0.0.1:" + std::to_string(hole.port()) + ": Connection timed out";
    std::vector<std::future<std::string>> dials;
    for (int i = 0; i < 500; ++i) dials.push_back(startDial(context, silent));
    int other = 0;
    for (auto& d : dials) other += d.get() != timedOut;
    EXPECT_EQ(other, 0);
}

// A backend that takes the connection but never answers the handshake: the connect and the handshake
// share the one limit, which ends the dial.
TEST(Dial, TlsHandshakeWithoutAnAnswerRunsOutOfTime) {
    Context context;
    LoopbackServer silent([](int fd) { readAll(fd); });
    const std::string text = "127.0.0.1:" + std::to_string(silent.port());
    const vq::model::TCPConnect side{
        .Addr = "127.0.0.1", .Port = silent.port(), .Timeout = 1, .ConnectTLS = true, .ServerVerify = "skip"};
    EXPECT_EQ(dial(context, side, vq::tls::buildClientContext(side)), "dial " + text + ": Connection timed out");
    EXPECT_TRUE(silent.waitAccepted(1));
}

// The cause of a dial that cannot even make its socket is named as such, not as an aborted dial.
TEST(Dial, WithoutAFreeDescriptorSaysSo) {
    Context context;
    LoopbackServer backend(echoHandler());
    const vq::model::TCPConnect live = backendAt("127.0.0.1", backend.port(), 5);
    // The event loop makes its own descriptors first, through a refused dial: a served one would leave
    // the backend's end of it to be closed by another thread, perhaps once every descriptor is taken.
    const int dead = freePort();
    ASSERT_EQ(dial(context, backendAt("127.0.0.1", dead, 5)),
              "dial 127.0.0.1:" + std::to_string(dead) + ": Connection refused");
    std::string error;
    {
        NoFreeDescriptors full;
        error = dial(context, live);
    }
    EXPECT_EQ(error, "dial 127.0.0.1:" + std::to_string(backend.port()) + ": Too many open files");
}

}  // namespace
