// The backend dial: addresses, names, refusals and the time limit, over TCP and with TLS.
#include "tunnel/connection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "descriptors.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "sync.hpp"
#include "tunnel/tls_client.hpp"

namespace {

using namespace vqtest;
using asio::ip::tcp;

// Dials once and reports the error text, or "" for a connection made.
std::string dial(Context& context, const std::string& text, int32_t seconds) {
    vq::Status s = context.await([&](asio::any_io_executor ex) -> asio::awaitable<vq::Status> {
        tcp::socket socket(ex);
        vq::Status failed = co_await vq::dialTcp(socket, text, seconds);
        co_return failed;
    });
    return s ? s->text() : "";
}

TEST(Dial, ReachesLiveBackendsByAddressAndByName) {
    Context context;
    LoopbackServer backend(echoHandler());
    std::string port = std::to_string(backend.port());
    EXPECT_EQ(dial(context, "127.0.0.1:" + port, 0), "");
    EXPECT_EQ(dial(context, "127.0.0.1:" + port, 5), "");
    // localhost may name ::1 first, where nothing listens: the next address is tried.
    EXPECT_EQ(dial(context, "localhost:" + port, 5), "");
    EXPECT_TRUE(backend.waitAccepted(3));
}

TEST(Dial, FailuresNameTheAddressAndTheCause) {
    Context context;
    LoopbackServer backend(echoHandler());
    std::string live = "127.0.0.1:" + std::to_string(backend.port());
    std::string dead = "127.0.0.1:" + std::to_string(freePort());
    BlackHole hole;
    std::string silent = "127.0.0.1:" + std::to_string(hole.port());
    struct Case {
        std::string text;
        int32_t seconds;
        std::string error;
    } cases[] = {
        {dead, 0, "dial " + dead + ": Connection refused"},
        {dead, 3, "dial " + dead + ": Connection refused"},
        {live, -1, "dial " + live + ": Connection timed out"},  // a limit already passed: not even tried
        {silent, 1, "dial " + silent + ": Connection timed out"},
        {"[[::1]]:443", 1, "dial [[::1]]:443: malformed address: misplaced bracket"},
        {"127.0.0.1:70000", 1, "dial 127.0.0.1:70000: malformed address: invalid port"},
    };
    for (const Case& c : cases) EXPECT_EQ(dial(context, c.text, c.seconds), c.error) << c.text;
    EXPECT_EQ(backend.accepted(), 0);
}

// Many dials at once from threads of their own on a loop of several threads, so that sockets are opened
// while another thread waits for readiness: a dial's wait ends only when its own connect has an answer,
// and every dial to the silent backend runs out of time.
TEST(Dial, ManyAtOnceToASilentBackendAllRunOutOfTime) {
    Context context;
    BlackHole hole;
    const std::string silent = "127.0.0.1:" + std::to_string(hole.port());
    std::vector<std::future<std::string>> dials;
    for (int i = 0; i < 500; ++i)
        dials.push_back(std::async(std::launch::async, [&] { return dial(context, silent, 1); }));
    int other = 0;
    for (auto& d : dials) other += d.get() != "dial " + silent + ": Connection timed out";
    EXPECT_EQ(other, 0);
}

// A backend that takes the connection but never answers the handshake: the connect and the handshake
// share the one limit, which ends the dial.
TEST(Dial, TlsHandshakeWithoutAnAnswerRunsOutOfTime) {
    Context context;
    LoopbackServer silent([](int fd) { readAll(fd); });
    const std::string text = "127.0.0.1:" + std::to_string(silent.port());
    const vq::TCPConnect side{
        .Addr = "127.0.0.1", .Port = silent.port(), .Timeout = 1, .ConnectTLS = true, .ServerVerify = "skip"};
    const vq::ClientTls tls = vq::buildClientContext(side);
    std::string error = context.await([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
        tcp::socket socket(ex);
        vq::Result<vq::TlsStream> dialled = co_await vq::dialTls(socket, tls, side, text);
        co_return dialled ? std::string() : dialled.error().text();
    });
    EXPECT_EQ(error, "dial " + text + ": Connection timed out");
    EXPECT_TRUE(silent.waitAccepted(1));
}

// The cause of a dial that cannot even make its socket is named as such, not as an aborted dial.
TEST(Dial, WithoutAFreeDescriptorSaysSo) {
    Context context;
    LoopbackServer backend(echoHandler());
    const std::string live = "127.0.0.1:" + std::to_string(backend.port());
    // The event loop makes its own descriptors first, through a refused dial: a served one would leave
    // the backend's end of it to be closed by another thread, perhaps once every descriptor is taken.
    const std::string dead = "127.0.0.1:" + std::to_string(freePort());
    ASSERT_EQ(dial(context, dead, 5), "dial " + dead + ": Connection refused");
    std::string error;
    {
        NoFreeDescriptors full;
        error = dial(context, live, 5);
    }
    EXPECT_EQ(error, "dial " + live + ": Too many open files");
}

}  // namespace
