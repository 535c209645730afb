// The two-way relay between a client connection and its backend connection, generic over the
// stream kind; plain TCP pairs move their bytes inside the kernel where the platform allows it.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <system_error>
#include <type_traits>

#include "platform.h"
#include "tunnel/pipes.hpp"

namespace vq {

// What the relay must know of a stream kind beyond its socket. Every kind the relay carries
// specialises this: plain TCP here, TLS streams beside their handshake code. A specialisation provides
//   static constexpr bool plain;                  true when the bytes on the wire are the payload
//   static asio::awaitable<void> endSend(S&);     tells the peer no more data comes (TCP: FIN;
//                                                 TLS: close_notify); errors are left to the reads
//   static asio::awaitable<void> waitReadable(S&, std::error_code&);
//                                                 until a read can make progress (an operation of the
//                                                 socket itself: no coroutine of its own, which an idle
//                                                 connection would keep)
//   static size_t readNow(S&, asio::mutable_buffer, std::error_code&);
//                                                 reads what is there, as much as fits, without
//                                                 waiting: would_block when nothing is, eof at the end
//                                                 of the stream
//   static asio::awaitable<std::error_code> writeAll(S&, asio::const_buffer);
// and the stream's lowest_layer() is the TCP socket underneath.
template <class S>
struct StreamKind;

template <>
struct StreamKind<asio::ip::tcp::socket> {
    static constexpr bool plain = true;
    static asio::awaitable<void> endSend(asio::ip::tcp::socket& s);
    static asio::awaitable<void> waitReadable(asio::ip::tcp::socket& s, std::error_code& ec) {
        return s.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    }
    static size_t readNow(asio::ip::tcp::socket& s, asio::mutable_buffer into, std::error_code& ec);
    static asio::awaitable<std::error_code> writeAll(asio::ip::tcp::socket& s, asio::const_buffer data);
};

// One user-space copy buffer: four whole TLS records' payloads, so that a TLS read never has to split
// one and the sink gets one write for what four records carried.
inline constexpr size_t kCopyBufferBytes = 64 * 1024;

// Buffers one direction copies before it lets the connection's other work run.
inline constexpr int kCopyBurst = 64;

namespace detail {

// Wakes the other direction of a failed relay: its pending reads see end of stream and its writes
// fail, so it ends without anyone touching its socket object. The close that follows is a reset: a
// peer still sending would otherwise wait on a window that never opens again (a socket shut for
// reading announces no more room).
template <class S>
void stopStream(S& s) {
    std::error_code ignored;
    s.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    s.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
}

template <class From, class To>
void stopBoth(From& from, To& to) {
    stopStream(from);
    stopStream(to);
}

}  // namespace detail

// A Way relays both directions of a connection: `relay(conn_in, conn_to)` returns when both have
// ended or either has failed; it leaves the closing to relayWith.

// Directions that copy through user space: any stream kind, TLS included. The buffer is taken when
// the source becomes readable and given back when it has nothing more, so an idle connection holds
// none.
struct CopyWay {
    template <class From, class To>
    static asio::awaitable<void> move(From& from, To& to) {
        for (;;) {
            std::error_code ec;
            co_await StreamKind<From>::waitReadable(from, ec);
            if (ec) break;
            auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyBufferBytes);
            for (int burst = 0;; ++burst) {
                size_t n = StreamKind<From>::readNow(from, asio::buffer(buffer.get(), kCopyBufferBytes), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                if (ec == asio::error::eof) {
                    co_await StreamKind<To>::endSend(to);
                    co_return;
                }
                // Awaited results go into a variable of their own before any test: g++ 12 miscompiles a
                // co_await inside a condition.
                if (!ec) ec = co_await StreamKind<To>::writeAll(to, asio::buffer(buffer.get(), n));
                if (ec) break;
                // A source that never runs dry must not keep the connection's loop to itself.
                if (burst % kCopyBurst == kCopyBurst - 1) co_await asio::post(asio::use_awaitable);
            }
            if (ec != asio::error::would_block && ec != asio::error::try_again) break;
        }
        detail::stopBoth(from, to);
    }

    // Both directions: the client-to-backend one is a task of its own, the other one runs here. An idle
    // connection keeps only what these two need.
    template <class In, class To>
    static asio::awaitable<void> relay(In& conn_in, To& conn_to) {
        asio::steady_timer upEnded(conn_to.lowest_layer().get_executor(), asio::steady_timer::time_point::max());
        bool up = true;
        asio::co_spawn(upEnded.get_executor(), move(conn_in, conn_to), [&](std::exception_ptr) {
            up = false;
            upEnded.cancel();
        });
        co_await move(conn_to, conn_in);
        std::error_code ignored;
        if (up) co_await upEnded.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
};

#if VQ_HAVE_SPLICE
namespace detail {

// The state of one relay through the kernel; relay.cpp holds the logic. Each direction reads its
// source until it is empty (short messages by copy, bulk into its pipe) and drains what it holds
// into its sink, and waits whenever the source is empty or the sink full. Once both directions have
// ended it calls `finished`, which deletes the object; the sockets stay their owner's.
class SpliceRelay {
public:
    using Finished = void (*)(SpliceRelay*);
    SpliceRelay(Finished finished, asio::any_io_executor ex, asio::ip::tcp::socket& conn_in,
                asio::ip::tcp::socket& conn_to);
    SpliceRelay(const SpliceRelay&) = delete;
    SpliceRelay& operator=(const SpliceRelay&) = delete;
    void begin();

private:
    struct Flow {
        asio::ip::tcp::socket& from;
        asio::ip::tcp::socket& to;
        Pipe pipe;
        size_t held = 0;    // bytes in the pipe, not yet in `to`
        bool bulk = false;  // the source sends more than a copy read takes: it goes through the pipe
    };
    void pump(Flow& f);
    // Puts what the sink did not take of a copy read into the empty pipe; false when it cannot.
    bool hold(Flow& f, const char* data, size_t size);
    void copyWithoutPipe(Flow& f);
    void endOfStream(Flow& f);
    // The source has nothing more for now: its pipe goes back, and it is waited for.
    void drained(Flow& f);
    // Until `from` has something to read, or `to` room to write; then pumps again.
    void await(Flow& f, asio::socket_base::wait_type what);
    // Goes on behind whatever else the loop has to do.
    void later(Flow& f);
    void end(Flow& f, bool failed);

    Finished finished_;
    asio::any_io_executor ex_;
    asio::ip::tcp::socket& in_;
    asio::ip::tcp::socket& to_;
    Flow flows_[2];
    int running_ = 2;
    bool starting_ = false;
    bool failed_ = false;
};

// A relay with its completion handler. The completion goes through a plain function pointer rather
// than a virtual call: nothing of the relay needs a vtable, and a relay may finish while the process
// has no free descriptor (where sanitizers cannot check a dynamic type).
template <class Handler>
class SpliceRelayOp final : public SpliceRelay {
public:
    SpliceRelayOp(Handler handler, asio::any_io_executor ex, asio::ip::tcp::socket& conn_in,
                  asio::ip::tcp::socket& conn_to)
        : SpliceRelay(&finish, std::move(ex), conn_in, conn_to), handler_(std::move(handler)) {}

private:
    static void finish(SpliceRelay* relay) {
        auto* self = static_cast<SpliceRelayOp*>(relay);
        Handler handler = std::move(self->handler_);
        delete self;
        std::move(handler)();
    }
    Handler handler_;
};

struct StartSpliceRelay {
    template <class Handler>
    void operator()(Handler&& handler, asio::ip::tcp::socket* conn_in, asio::ip::tcp::socket* conn_to) const {
        auto ex = asio::get_associated_executor(handler, conn_in->get_executor());
        (new SpliceRelayOp<std::decay_t<Handler>>(std::forward<Handler>(handler), ex, *conn_in, *conn_to))->begin();
    }
};

}  // namespace detail

// Both directions between two plain TCP sockets: bulk data goes through a pipe with splice(2) and never
// enters user space, short messages are copied through a small buffer on the stack. Driven by readiness
// callbacks rather than coroutines, so an idle connection keeps one small object and two pending waits
// beside its task, and a pipe only while data is in flight; when no pipe can be had, a direction copies
// through a buffer on the stack instead. A failure resets both connections.
struct SpliceWay {
    static asio::awaitable<void> relay(asio::ip::tcp::socket& conn_in, asio::ip::tcp::socket& conn_to) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(detail::StartSpliceRelay{},
                                                                            asio::use_awaitable, &conn_in, &conn_to);
    }
};
using KernelWay = SpliceWay;
#else
// Kernel socket splicing with SO_SPLICE (VQ_HAVE_SO_SPLICE) is the Way that belongs here; until it is
// written those platforms copy plain pairs through user space too.
using KernelWay = CopyWay;
#endif

namespace detail {

template <class In, class To>
using WayFor = std::conditional_t<StreamKind<In>::plain && StreamKind<To>::plain, KernelWay, CopyWay>;

}  // namespace detail

// Relays with the given Way in both directions at once. End of stream on one direction ends the
// sending side of the other connection while the other direction keeps flowing; the relay is over
// when both have ended, or at once when either fails. Then the backend connection is closed, and
// after it the client connection. Must run on the connection's strand, in a process that ignores
// SIGPIPE (splice(2) has no way to ask for an error instead).
template <class Way, class In, class To>
asio::awaitable<void> relayWith(In& conn_in, To& conn_to) {
    co_await Way::relay(conn_in, conn_to);
    std::error_code ignored;
    conn_to.lowest_layer().close(ignored);
    conn_in.lowest_layer().close(ignored);
}

// The relay of one connection: the client connection conn_in and the backend connection conn_to,
// both closed when it returns. (The relay itself, with no coroutine frame of its own.)
template <class In, class To>
asio::awaitable<void> pipeAndClose(In& conn_in, To& conn_to) {
    return relayWith<detail::WayFor<In, To>>(conn_in, conn_to);
}

}  // namespace vq
