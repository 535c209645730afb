// Listening on host address text, and the pause schedule after accept failures.
#include "tunnel/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <atomic>
#include <new>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/reports.hpp"
#include "sync.hpp"
#include "sys/listen_socket.hpp"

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
        vq::Result<tcp::acceptor> bound = vq::tunnel::bindTcp(ex, text);
        if (!bound) co_return Opened{std::nullopt, bound.error().text()};
        if (vq::Status refused = vq::tunnel::startListening(*bound)) co_return Opened{std::nullopt, refused->text()};
        co_return Opened{std::move(*bound), ""};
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

// A descriptor in the hand-off is taken only when it is a TCP socket bound to the side's own port: a
// stale or foreign number must never become a listener (or be closed as one).
TEST(HandedOver, TakesOnlyATcpSocketOnTheSidesPort) {
    Context context;
    const int port = freePort();
    vq::Result<int> bound = vq::sys::bindTcpSocket("127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_TRUE(bound) << bound.error().text();
    int notSocket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct Case {
        int32_t descriptor, port;
        bool taken;
    } cases[] = {{0, port, false}, {notSocket, port, false}, {*bound, port + 1, false}, {*bound, port, true}};
    for (const Case& c : cases) {
        std::optional<tcp::acceptor> taken = vq::tunnel::handedOver(
            context.io.get_executor(), {.Addr = "127.0.0.1", .Port = c.port, .Descriptor = c.descriptor});
        ASSERT_EQ(taken.has_value(), c.taken) << c.descriptor << " for port " << c.port;
        if (taken) {
            EXPECT_EQ(taken->local_endpoint().port(), port);
        }
    }
    EXPECT_EQ(::fcntl(notSocket, F_GETFD), FD_CLOEXEC);
    ::close(notSocket);
}

TEST(Listen, AcceptedConnectionsTakeNoDelayFromTheListener) {
    Context context;
    Opened opened = listen(context, "127.0.0.1:0");
    ASSERT_EQ(opened.error, "");
    Fd client = connectLoopback(opened.acceptor->local_endpoint().port());
    tcp::socket taken = opened.acceptor->accept();
    // The relay sets no option of its own on accepted connections.
    tcp::no_delay noDelay;
    taken.get_option(noDelay);
    EXPECT_TRUE(noDelay.value());
}

TEST(AcceptLoop, AFailureWhileStartingAConnectionLeavesTheTunnelAccepting) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    // The first connection's start throws, as if memory ran out there.
    static std::atomic<int> faults;
    faults = 1;
    struct Hook {
        Hook() {
            vq::tunnel::connectionStartFaultForTests = [] {
                if (faults.fetch_sub(1) > 0) throw std::bad_alloc();
            };
        }
        ~Hook() { vq::tunnel::connectionStartFaultForTests = nullptr; }
    } hook;
    LoopbackServer backend(echoHandler());
    vqtest::ReportLog reports;
    Context context;
    const int port = freePort();
    asio::co_spawn(context.io,
                   vq::tunnel::initTunnel({{.Addr = "127.0.0.1", .Port = port},
                                           {.Addr = "127.0.0.1", .Port = backend.port(), .Timeout = 5}},
                                          reports),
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
    const std::string name =
        "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    EXPECT_EQ(reports.lines(),
              std::vector<std::string>{"warning: Failed to build connect from client: " + name + ". | std::bad_alloc"});
}

// A tunnel on loops of its own, as the daemon runs it (where the platform allows, every loop accepts
// from the one listener): it serves each client, and once its listener set stops accepting, the last
// loop that let go of the socket has closed it, so that the port is free for another listener.
TEST(AcceptLoop, OnSeveralLoopsServesAndAStoppedSetLetsGoOfThePort) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
    // Loop threads are never joined: what they use stays for the rest of the process.
    static vq::tunnel::LoopPool* const loops = new vq::tunnel::LoopPool(3);
    static vq::tunnel::ListenerSet* const set = new vq::tunnel::ListenerSet;
    static vqtest::ReportLog* const reports = new vqtest::ReportLog;
    // The tunnel knows the backend by its port only; the backend's own threads are joined when it goes.
    LoopbackServer backend(echoHandler());
    const int port = freePort();
    asio::co_spawn(loops->executor(0),
                   vq::tunnel::initTunnel({{.Addr = "127.0.0.1", .Port = port},
                                           {.Addr = "127.0.0.1", .Port = backend.port(), .Timeout = 5}},
                                          *reports, loops, set),
                   asio::detached);
    loops->runDetached();
    ASSERT_TRUE(waitListening(port));

    for (int i = 0; i < 12; ++i) {
        Fd client = connectLoopback(port);
        ASSERT_TRUE(client);
        setIoBound(client.get(), 10);
        const std::string text = "client " + std::to_string(i);
        ASSERT_TRUE(sendAll(client.get(), text));
        shutdownWrite(client.get());
        EXPECT_EQ(readAll(client.get()), text);
    }

    set->stopAccepting();
    // A socket listening on the port would refuse the bind, even with SO_REUSEADDR.
    bool free = false;
    for (int tries = 0; tries < 1000 && !free; ++tries) {
        Fd probe(::socket(AF_INET, SOCK_STREAM, 0));
        const int on = 1;
        ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        free = ::bind(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        if (!free) ::usleep(10000);
    }
    EXPECT_TRUE(free) << "the stopped listener still holds port " << port;
    EXPECT_EQ(reports->lines(), std::vector<std::string>{});
}

TEST(AcceptPause, DoublesFromFiveMillisecondsUpToOneSecond) {
    using std::chrono::milliseconds;
    std::pair<int, milliseconds> cases[] = {
        {1, milliseconds(5)},    {2, milliseconds(10)},    {3, milliseconds(20)},        {8, milliseconds(640)},
        {9, milliseconds(1000)}, {10, milliseconds(1000)}, {1000000, milliseconds(1000)}};
    for (auto [failures, pause] : cases) EXPECT_EQ(vq::tunnel::acceptPause(failures), pause) << failures;
}

}  // namespace
