// What the relays take from the event loop's reactor: a read wait on a socket that already holds bytes,
// or its end of stream, completes at once, even when an earlier wait reported them already. The relays
// leave a read that would find the socket empty to that wait; if the wait needed a new arrival, a
// connection whose end of stream came with its last bytes would hang.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <string>
#include <vector>

namespace {

using asio::ip::tcp;

// The reactor Asio was built with, for the failure messages: the builds differ in it.
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
constexpr const char* kReactor = "io_uring";
#elif defined(ASIO_HAS_EPOLL)
constexpr const char* kReactor = "epoll";
#elif defined(ASIO_HAS_KQUEUE)
constexpr const char* kReactor = "kqueue";
#elif defined(ASIO_HAS_DEV_POLL)
constexpr const char* kReactor = "/dev/poll";
#else
constexpr const char* kReactor = "select";
#endif

// Whether the socket has something to read (bytes or its end of stream) within a bound: the kernel's
// view, so that the reactor is asked only about what is there already.
bool readable(tcp::socket& s) {
    pollfd p{.fd = s.native_handle(), .events = POLLIN};
    return ::poll(&p, 1, 10000) == 1 && (p.revents & POLLIN);
}

// Starts a read wait and runs only what is ready, never blocking: the wait completes here only if the
// reactor reports what the socket holds without any further event.
bool waitCompletesAtOnce(asio::io_context& io, tcp::socket& s) {
    bool done = false;
    std::error_code result = asio::error::would_block;
    s.async_wait(tcp::socket::wait_read, [&](std::error_code ec) {
        done = true;
        result = ec;
    });
    io.restart();
    while (!done && io.poll() > 0) {
    }
    if (!done) {
        s.cancel();
        io.restart();
        io.poll();
        return false;
    }
    EXPECT_FALSE(result) << result.message();
    return true;
}

struct Case {
    const char* name;
    size_t bytes;        // what the peer sends
    bool peerEnds;       // then it shuts its side down
    bool earlierWait;    // a wait completed for them before the one looked at
    size_t readBetween;  // bytes read after that earlier wait
};

TEST(ReactorWait, CompletesAtOnceForWhatTheSocketHolds) {
    const Case cases[] = {
        {"bytes", 100, false, false, 0},
        {"bytes an earlier wait reported", 100, false, true, 0},
        {"bytes left by a short read", 100, false, true, 40},
        {"end of stream", 0, true, false, 0},
        {"end of stream an earlier wait reported", 0, true, true, 0},
        {"end of stream behind bytes read to the last", 100, true, true, 100},
        {"end of stream behind bytes left", 100, true, true, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", under the " + kReactor + " reactor");
        asio::io_context io;
        tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket peer(io);
        peer.connect(listener.local_endpoint());
        tcp::socket s = listener.accept();

        asio::write(peer, asio::buffer(std::string(c.bytes, 'x')));
        if (c.peerEnds) peer.shutdown(tcp::socket::shutdown_send);
        ASSERT_TRUE(readable(s));
        if (c.earlierWait) {
            ASSERT_TRUE(waitCompletesAtOnce(io, s));
        }
        if (c.readBetween > 0) {
            std::vector<char> into(c.readBetween);
            ASSERT_EQ(::recv(s.native_handle(), into.data(), into.size(), MSG_WAITALL),
                      static_cast<ssize_t>(into.size()));
            // What is left (bytes, or only the end of stream) is there before the wait starts.
            ASSERT_TRUE(readable(s));
        }
        EXPECT_TRUE(waitCompletesAtOnce(io, s));
    }
}

}  // namespace
