// The relay engines over real loopback connections: bulk both ways, half-close (an end of stream that
// comes with the last bytes too), resets, a peer that stops reading, and a step that runs out of memory.
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "descriptors.hpp"
#include "support/peers.hpp"
#include "sync.hpp"
#include "tunnel/splice_relay.hpp"

namespace {

// When set, the next copy buffer that a relay takes cannot be had, as when memory has run out.
std::atomic<bool> copyBufferFails{false};

}  // namespace

void* operator new[](std::size_t size) {
    if (size == vq::tunnel::kCopyBufferBytes && copyBufferFails.exchange(false)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Every array form that pairs with the deletes below, so that each allocation is freed the way it was made.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vqtest;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The two endpoints of one connection with the relay engine between them, owned as a connection owns
// them: closed, the backend first, when the relay is over, and then `ended` is called. `halfway` is
// called when the relay says one direction has ended while the other goes on, with whether it counts
// itself half over then.
template <class Engine>
class Relayed : public std::enable_shared_from_this<Relayed<Engine>> {
public:
    Relayed(
        tcp::socket client, tcp::socket backend, std::function<void()> ended,
        std::function<void(bool)> halfway = [](bool) {})
        : client_(std::move(client)),
          backend_(std::move(backend)),
          ended_(std::move(ended)),
          halfway_(std::move(halfway)) {}

    static void start(std::shared_ptr<Relayed> self, std::string lead = {}) {
        self->relay_.leadWith(std::move(lead));
        self->relay_.start(
            self,
            [](void* owner) {
                auto* r = static_cast<Relayed*>(owner);
                r->backend_.close();
                r->client_.close();
                r->ended_();
            },
            [](void* owner) {
                auto* r = static_cast<Relayed*>(owner);
                r->halfway_(r->relay_.halfOver());
            });
    }

private:
    vq::tunnel::Endpoint client_, backend_;
    Engine relay_{client_, backend_};
    std::function<void()> ended_;
    std::function<void(bool)> halfway_;
};

// A front listener whose every connection is relayed with Engine to the backend port, each on a strand
// of a context run by several threads, so the connections really run apart.
template <class Engine>
class Rig {
public:
    // A send buffer size above 0 is set on every client connection: what the relay sends to the
    // client then fills it after a few kilobytes.
    // `lead` goes to the backend of every connection before the client's bytes.
    explicit Rig(int backendPort, int clientSendBuffer = 0, std::string lead = {})
        : backendPort_(backendPort),
          clientSendBuffer_(clientSendBuffer),
          lead_(std::move(lead)),
          acceptor_(context_, {asio::ip::address_v4::loopback(), 0}) {
        ::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a write to a departed peer is an error
        asio::co_spawn(context_, acceptLoop(), asio::detached);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Rig() {
        context_.stop();
        for (auto& t : threads_) t.join();
    }

    int port() const { return acceptor_.local_endpoint().port(); }

    // How often a relay said that one of its directions had ended while the other went on, and how often
    // it did not count itself half over as it said so.
    int halfways() const { return halfways_; }
    int notHalfOver() const { return notHalfOver_; }

    // Waits until `n` relays have returned.
    bool waitEnded(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return ended_ >= n; });
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto strand = asio::make_strand(context_);
            tcp::socket conn = co_await acceptor_.async_accept(strand, asio::use_awaitable);
            asio::co_spawn(strand, relayOne(std::move(conn)), asio::detached);
        }
    }

    asio::awaitable<void> relayOne(tcp::socket conn) {
        if (clientSendBuffer_ > 0) conn.set_option(asio::socket_base::send_buffer_size(clientSendBuffer_));
        tcp::socket backend(conn.get_executor());
        co_await backend.async_connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(backendPort_)},
                                       asio::use_awaitable);
        Relayed<Engine>::start(std::make_shared<Relayed<Engine>>(
                                   std::move(conn), std::move(backend),
                                   [this] {
                                       std::lock_guard lock(mu_);
                                       ++ended_;
                                       cv_.notify_all();
                                   },
                                   [this](bool halfOver) {
                                       ++halfways_;
                                       if (!halfOver) ++notHalfOver_;
                                   }),
                               lead_);
    }

    int backendPort_;
    int clientSendBuffer_;
    std::string lead_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    int ended_ = 0;
    std::atomic<int> halfways_{0}, notHalfOver_{0};
};

template <class Engine>
class Relay : public ::testing::Test {};

#if VQ_HAVE_SPLICE
using Engines = ::testing::Types<vq::tunnel::CopyRelay, vq::tunnel::SpliceRelay>;
#else
using Engines = ::testing::Types<vq::tunnel::CopyRelay>;
#endif
TYPED_TEST_SUITE(Relay, Engines);

Fd connected(int port) {
    Fd fd = connectLoopback(port);
    if (fd) setIoBound(fd.get(), 10);
    return fd;
}

TYPED_TEST(Relay, BulkBothWaysArrivesWhole) {
    const std::string up = payload(6 << 20, 1), down = payload(5 << 20, 2);
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(down, received));
    Rig<TypeParam> rig(backend.port());

    Fd client = connected(rig.port());
    ASSERT_TRUE(client);
    std::thread sender([&] {
        sendAll(client.get(), up);
        shutdownWrite(client.get());
    });
    bool ended = false;
    std::string got = readAll(client.get(), &ended);
    sender.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(digest(got), digest(down));
    ASSERT_TRUE(rig.waitEnded(1));
    ASSERT_TRUE(received->waitFor(1));
    std::lock_guard lock(received->mu);
    EXPECT_EQ(digest(received->data[0]), digest(up));
}

// The lead reaches the backend before the client's bytes, whether the client speaks first (a short
// message or bulk), ends at once, or waits for a backend that speaks first.
TYPED_TEST(Relay, TheLeadGoesFirstWithoutWaitingForTheClient) {
    const std::string lead = "PROXY TCP4 192.0.2.1 198.51.100.2 5555 443\r\n";
    for (const std::string& up : {std::string("GET / HTTP/1.0\r\n\r\n"), payload(3 << 20, 4), std::string()}) {
        auto received = std::make_shared<Received>();
        LoopbackServer backend(exchangeHandler("reply", received, /*afterEnd=*/true));
        Rig<TypeParam> rig(backend.port(), 0, lead);
        Fd client = connected(rig.port());
        std::thread sender([&] {
            sendAll(client.get(), up);
            shutdownWrite(client.get());
        });
        EXPECT_EQ(readAll(client.get()), "reply");
        sender.join();
        ASSERT_TRUE(received->waitFor(1));
        std::lock_guard lock(received->mu);
        EXPECT_EQ(digest(received->data.at(0)), digest(lead + up)) << up.size();
    }
    // A backend that answers the lead before the client says anything.
    LoopbackServer greeter([&](int fd) {
        std::string got(lead.size(), '\0');
        if (::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) && got == lead)
            sendAll(fd, "banner");
        ::shutdown(fd, SHUT_WR);
    });
    Rig<TypeParam> rig(greeter.port(), 0, lead);
    Fd client = connected(rig.port());
    char banner[6];
    EXPECT_EQ(::recv(client.get(), banner, sizeof banner, MSG_WAITALL), 6);
    EXPECT_EQ(std::string(banner, 6), "banner");
}

TYPED_TEST(Relay, HalfClosedClientStillGetsTheWholeReply) {
    const std::string reply = payload(3 << 20, 3);
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(reply, received, /*afterEnd=*/true));
    Rig<TypeParam> rig(backend.port());

    Fd client = connected(rig.port());
    ASSERT_TRUE(sendAll(client.get(), "GET / HTTP/1.0\r\n\r\n"));
    shutdownWrite(client.get());
    bool ended = false;
    EXPECT_EQ(digest(readAll(client.get(), &ended)), digest(reply));
    EXPECT_TRUE(ended);
    ASSERT_TRUE(rig.waitEnded(1));
    // The owner heard of the client's end while the reply still flowed (its idleness bound starts then).
    EXPECT_EQ(rig.halfways(), 1);
    EXPECT_EQ(rig.notHalfOver(), 0);
    ASSERT_TRUE(received->waitFor(1));
    std::lock_guard lock(received->mu);
    EXPECT_EQ(received->data.at(0), "GET / HTTP/1.0\r\n\r\n");
}

TYPED_TEST(Relay, ManyConnectionsAtOnceEachGetTheirOwnBytes) {
    LoopbackServer backend(echoHandler());
    Rig<TypeParam> rig(backend.port());
    constexpr int kClients = 50;
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const std::string mine = payload(200 << 10, 100 + i);
            Fd c = connected(rig.port());
            std::thread sender([&] {
                sendAll(c.get(), mine);
                shutdownWrite(c.get());
            });
            bool ended = false;
            std::string back = readAll(c.get(), &ended);
            sender.join();
            if (ended && back == mine) ++good;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), kClients);
    EXPECT_TRUE(rig.waitEnded(kClients));
}

// Sends `reply` and the end of stream in one segment: the cork holds the bytes back until the FIN joins them.
void replyAndEndTogether(int fd, const std::string& reply) {
    cork(fd, true);
    sendAll(fd, reply);
    shutdownWrite(fd);
}

// The relay may leave a short read's source to its wait rather than read it again: an end of stream that
// came with the last bytes must still reach a client that keeps its own side open.
TYPED_TEST(Relay, EndOfStreamThatComesWithTheLastBytesIsPassedOn) {
    for (bool clientSpeaksFirst : {false, true}) {
        SCOPED_TRACE(clientSpeaksFirst ? "answer to a request" : "backend speaks first");
        LoopbackServer backend([&](int fd) {
            char request[7];
            if (clientSpeaksFirst) ::recv(fd, request, sizeof request, MSG_WAITALL);
            replyAndEndTogether(fd, "the answer");
            readAll(fd);
        });
        Rig<TypeParam> rig(backend.port());

        Fd client = connected(rig.port());
        if (clientSpeaksFirst) {
            ASSERT_TRUE(sendAll(client.get(), "request"));
        }
        bool ended = false;
        EXPECT_EQ(readAll(client.get(), &ended), "the answer");
        EXPECT_TRUE(ended);
        shutdownWrite(client.get());
        EXPECT_TRUE(rig.waitEnded(1));
    }
}

TYPED_TEST(Relay, BackendResetEndsOnlyThatConnection) {
    LoopbackServer backend(echoOrResetHandler());
    Rig<TypeParam> rig(backend.port());

    Fd steady = connected(rig.port());
    ASSERT_TRUE(sendAll(steady.get(), "before"));
    char first[6];
    ASSERT_EQ(::recv(steady.get(), first, sizeof first, MSG_WAITALL), 6);
    Fd victim = connected(rig.port());
    ASSERT_TRUE(sendAll(victim.get(), "reset me"));
    readAll(victim.get());  // ends by end of stream or reset, whichever the relay passes on
    ASSERT_TRUE(rig.waitEnded(1));

    ASSERT_TRUE(sendAll(steady.get(), " after"));
    shutdownWrite(steady.get());
    EXPECT_EQ(readAll(steady.get()), " after");
    EXPECT_TRUE(rig.waitEnded(2));
}

TYPED_TEST(Relay, ClientResetEndsTheRelayAndReachesTheBackend) {
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(payload(8 << 20, 6), received));
    Rig<TypeParam> rig(backend.port());

    Fd client = connected(rig.port());
    ASSERT_TRUE(sendAll(client.get(), payload(64 << 10, 7)));
    char some[4096];
    ASSERT_GT(::recv(client.get(), some, sizeof some, 0), 0);
    resetOnClose(client.get());
    client = Fd();
    EXPECT_TRUE(rig.waitEnded(1));
    EXPECT_EQ(rig.halfways(), 0);  // a failure ends both at once
    // The backend's read and its unfinished send both end at once (by the reset), rather than the
    // send waiting on a window that never opens again.
    EXPECT_TRUE(received->waitFor(1));
}

TYPED_TEST(Relay, APeerThatStopsReadingDoesNotStallTheOtherDirection) {
    const std::string reply = payload(2 << 20, 8);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer backend([&](int fd) {
        sendAll(fd, reply);
        shutdownWrite(fd);
        released.wait();  // never reads what the client sends
    });
    Rig<TypeParam> rig(backend.port());

    Fd client = connected(rig.port());
    std::thread flooder([&] { sendAll(client.get(), payload(32 << 20, 9)); });  // blocks once buffers fill
    bool ended = false;
    EXPECT_EQ(digest(readAll(client.get(), &ended)), digest(reply));
    EXPECT_TRUE(ended);
    release.set_value();
    flooder.join();
    EXPECT_TRUE(rig.waitEnded(1));
}

TYPED_TEST(Relay, ShortWritesAndBurstsToAClientThatFallsBehindArriveWhole) {
    // Short writes apart in time reach the relay one by one, bursts in bulk. The small send buffer
    // towards the client, which reads nothing at first, is soon full: with a short write in hand
    // the relay must keep what did not fit, and with a burst what its pipe holds.
    std::vector<std::string> writes;
    std::string whole;
    for (uint32_t i = 0; whole.size() < (1u << 20); ++i) {
        writes.push_back(payload(i % 20 == 19 ? 128 << 10 : 1000 + i * 7 % 3000, 500 + i));
        whole += writes.back();
    }
    LoopbackServer backend([&](int fd) {
        for (const std::string& w : writes) {
            if (!sendAll(fd, w)) return;
            std::this_thread::sleep_for(1ms);
        }
        shutdownWrite(fd);
        readAll(fd);
    });
    Rig<TypeParam> rig(backend.port(), 4096);

    Fd client = connectLoopback(rig.port(), 4096);
    setIoBound(client.get(), 10);
    std::this_thread::sleep_for(50ms);
    bool ended = false;
    EXPECT_EQ(digest(readAll(client.get(), &ended)), digest(whole));
    EXPECT_TRUE(ended);
    shutdownWrite(client.get());
    EXPECT_TRUE(rig.waitEnded(1));
}

// Echoes what the client sends and waits for the answer; false when the connection ended instead.
bool answers(int fd, const std::string& message) {
    if (!sendAll(fd, message)) return false;
    std::string back(message.size(), '\0');
    return ::recv(fd, back.data(), back.size(), MSG_WAITALL) == static_cast<ssize_t>(back.size()) && back == message;
}

// A backend that echoes, except to a client that says "victim": that one it sends "unasked" once told to.
struct SpeaksWhenTold {
    std::promise<void> heard, told;
    LoopbackServer server{[this](int fd) {
        char first[6];
        if (::recv(fd, first, sizeof first, MSG_WAITALL) != sizeof first) return;
        if (std::string(first, sizeof first) != "victim") {
            sendAll(fd, std::string(first, sizeof first));
            return echoHandler()(fd);
        }
        heard.set_value();
        told.get_future().wait();
        sendAll(fd, "unasked");
        readAll(fd);
    }};
};

TEST(RelayFailure, AStepThatThrowsEndsOnlyItsOwnRelay) {
    SpeaksWhenTold backend;
    Rig<vq::tunnel::CopyRelay> rig(backend.server.port());

    Fd steady = connected(rig.port());
    ASSERT_TRUE(answers(steady.get(), "steady"));
    Fd victim = connected(rig.port());
    ASSERT_TRUE(sendAll(victim.get(), "victim"));
    backend.heard.get_future().wait();
    // The relay's next step, the backend's unasked bytes, finds no memory for its buffer.
    copyBufferFails = true;
    backend.told.set_value();
    // Ended as on any failure of the relay's own: in order, after what was relayed.
    bool ended = false;
    EXPECT_EQ(readAll(victim.get(), &ended), "");
    EXPECT_FALSE(copyBufferFails);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(rig.waitEnded(1));

    EXPECT_TRUE(answers(steady.get(), " after"));
    Fd next = connected(rig.port());
    EXPECT_TRUE(answers(next.get(), "nextup"));
}

#if VQ_HAVE_SPLICE
// A client, its accepted connection and a connection to the backend, both on a strand of `io`, for a
// relay started by hand.
struct Pair {
    Fd client;
    tcp::socket conn, back;
};

Pair connectPair(tcp::acceptor& front, asio::io_context& io, int backendPort) {
    auto strand = asio::make_strand(io);
    Fd client = connected(front.local_endpoint().port());
    tcp::socket conn = front.accept(strand);
    tcp::socket back(strand);
    back.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(backendPort)});
    return {std::move(client), std::move(conn), std::move(back)};
}

// Relays `data` through a splice relay and returns what came back.
std::string echoThrough(Pair& p, const std::string& data) {
    auto over = std::make_shared<std::promise<void>>();
    std::future<void> relay = over->get_future();
    asio::post(p.conn.get_executor(), [&p, over] {
        using Relayed = Relayed<vq::tunnel::SpliceRelay>;
        Relayed::start(std::make_shared<Relayed>(std::move(p.conn), std::move(p.back), [over] { over->set_value(); }));
    });
    std::thread sender([&] {
        sendAll(p.client.get(), data);
        shutdownWrite(p.client.get());
    });
    std::string got = readAll(p.client.get());
    sender.join();
    EXPECT_EQ(relay.wait_for(10s), std::future_status::ready);
    return got;
}

TEST(SpliceRelay, WithoutDescriptorsForAPipeTheBytesGoThroughUserSpace) {
    ::signal(SIGPIPE, SIG_IGN);
    LoopbackServer backend(echoHandler());
    Context warm, context;  // the threads of `context` have made no pipe yet, so the relay must make its own
    tcp::acceptor front(context.io, {asio::ip::address_v4::loopback(), 0});
    // The same relay once with descriptors to spare, on other threads: sanitizers check an object's
    // dynamic type when they first meet it, and cannot while the process has no descriptor.
    Pair first = connectPair(front, warm.io, backend.port());
    EXPECT_EQ(echoThrough(first, "warm"), "warm");

    Pair pair = connectPair(front, context.io, backend.port());
    ASSERT_TRUE(backend.waitAccepted(2));
    const std::string data = payload(4 << 20, 21);
    std::string got;
    {
        NoFreeDescriptors full;
        got = echoThrough(pair, data);
    }
    EXPECT_EQ(digest(got), digest(data));
}
#endif

}  // namespace
