// The relay over real loopback connections, for both ways of moving bytes: bulk both ways,
// half-close (an end of stream that comes with the last bytes too), resets, and a peer that stops reading.
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>

#include "descriptors.hpp"
#include "support/peers.hpp"
#include "sync.hpp"

namespace {

using namespace vqtest;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A front listener whose every connection is relayed with Way to the backend port, on a context run
// by several threads so the directions really run apart. The client connection is relayed as a Client
// made of its socket, or as the socket itself.
template <class Way, class Client = tcp::socket>
class Rig {
public:
    // A send buffer size above 0 is set on every client connection: what the relay sends to the
    // client then fills it after a few kilobytes.
    explicit Rig(int backendPort, int clientSendBuffer = 0)
        : backendPort_(backendPort),
          clientSendBuffer_(clientSendBuffer),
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

    // Waits until `n` relays have returned.
    bool waitEnded(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return ended_ >= n; });
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            tcp::socket conn = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(asio::make_strand(context_), relayOne(std::move(conn)), asio::detached);
        }
    }

    asio::awaitable<void> relayOne(tcp::socket conn) {
        if (clientSendBuffer_ > 0) conn.set_option(asio::socket_base::send_buffer_size(clientSendBuffer_));
        tcp::socket backend(co_await asio::this_coro::executor);
        co_await backend.async_connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(backendPort_)},
                                       asio::use_awaitable);
        if constexpr (std::is_same_v<Client, tcp::socket>) {
            co_await vq::relayWith<Way>(conn, backend);
        } else {
            Client client{conn};
            co_await vq::relayWith<Way>(client, backend);
        }
        std::lock_guard lock(mu_);
        ++ended_;
        cv_.notify_all();
    }

    int backendPort_;
    int clientSendBuffer_;
    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    int ended_ = 0;
};

template <class Way>
class Relay : public ::testing::Test {};

#if VQ_HAVE_SPLICE
using Ways = ::testing::Types<vq::CopyWay, vq::SpliceWay>;
#else
using Ways = ::testing::Types<vq::CopyWay>;
#endif
TYPED_TEST_SUITE(Relay, Ways);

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
    int on = 1;
#if defined(TCP_CORK)
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#elif defined(TCP_NOPUSH)
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOPUSH, &on, sizeof on);
#endif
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

}  // namespace

// A client connection whose reads throw once they meet "throw": a step of the relay that fails by an
// exception, as one that runs out of memory would.
struct Throwing {
    tcp::socket& socket;
    tcp::socket& lowest_layer() { return socket; }
};

template <>
struct vq::StreamKind<Throwing> {
    using Plain = StreamKind<tcp::socket>;
    static constexpr bool plain = false;
    template <class Handler>
    static void waitReadable(Throwing& s, Handler&& handler) {
        Plain::waitReadable(s.socket, std::forward<Handler>(handler));
    }
    static size_t readNow(Throwing& s, asio::mutable_buffer into, std::error_code& ec) {
        size_t n = Plain::readNow(s.socket, into, ec);
        if (std::string_view(static_cast<const char*>(into.data()), n).find("throw") != std::string_view::npos)
            throw std::bad_alloc();
        return n;
    }
    static size_t writeNow(Throwing& s, asio::const_buffer data, std::error_code& ec,
                           asio::socket_base::wait_type& wait) {
        return Plain::writeNow(s.socket, data, ec, wait);
    }
    static void queueEnd(Throwing&) {}
    static void shutdownSend(Throwing& s) { Plain::shutdownSend(s.socket); }
};

namespace {

// Echoes what the client sends and waits for the answer; false when the connection ended instead.
bool answers(int fd, const std::string& message) {
    if (!sendAll(fd, message)) return false;
    std::string back(message.size(), '\0');
    return ::recv(fd, back.data(), back.size(), MSG_WAITALL) == static_cast<ssize_t>(back.size()) && back == message;
}

TEST(RelayFailure, AStepThatThrowsEndsOnlyItsOwnRelay) {
    LoopbackServer backend(echoHandler());
    Rig<vq::CopyWay, Throwing> rig(backend.port());

    Fd steady = connected(rig.port());
    ASSERT_TRUE(answers(steady.get(), "before"));
    Fd victim = connected(rig.port());
    ASSERT_TRUE(answers(victim.get(), "first"));
    ASSERT_TRUE(sendAll(victim.get(), "throw"));
    // Ended as on any failure of the relay's own: in order, after what was relayed.
    bool ended = false;
    EXPECT_EQ(readAll(victim.get(), &ended), "");
    EXPECT_TRUE(ended);
    ASSERT_TRUE(rig.waitEnded(1));

    EXPECT_TRUE(answers(steady.get(), " after"));
    Fd next = connected(rig.port());
    EXPECT_TRUE(answers(next.get(), "next"));
}

#if VQ_HAVE_SPLICE
// A client, its accepted connection and a connection to the backend, for a relay started by hand.
struct Pair {
    Fd client;
    tcp::socket conn, back;
};

Pair connectPair(tcp::acceptor& front, asio::io_context& io, int backendPort) {
    Fd client = connected(front.local_endpoint().port());
    tcp::socket conn = front.accept(io);
    tcp::socket back(io);
    back.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(backendPort)});
    return {std::move(client), std::move(conn), std::move(back)};
}

// Relays `data` through a splice relay on the strand and returns what came back.
std::string echoThrough(Pair& p, asio::strand<asio::io_context::executor_type> strand, const std::string& data) {
    std::future<void> relay = asio::co_spawn(strand, vq::relayWith<vq::SpliceWay>(p.conn, p.back), asio::use_future);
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
    EXPECT_EQ(echoThrough(first, asio::make_strand(warm.io), "warm"), "warm");

    Pair pair = connectPair(front, context.io, backend.port());
    ASSERT_TRUE(backend.waitAccepted(2));
    const std::string data = payload(4 << 20, 21);
    auto strand = asio::make_strand(context.io);
    std::string got;
    {
        NoFreeDescriptors full;
        got = echoThrough(pair, strand, data);
    }
    EXPECT_EQ(digest(got), digest(data));
}
#endif

}  // namespace
