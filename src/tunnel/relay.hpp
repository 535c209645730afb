// The two-way relay between a client connection and its backend connection, generic over the
// stream kind; plain TCP pairs move their bytes inside the kernel where the platform allows it.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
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
//   static asio::awaitable<std::error_code> waitReadable(S&);
//                                                 until a read can make progress
//   static size_t readNow(S&, asio::mutable_buffer, std::error_code&);
//                                                 reads what is there without waiting: would_block
//                                                 when nothing is, eof at the end of the stream
//   static asio::awaitable<std::error_code> writeAll(S&, asio::const_buffer);
// and the stream's lowest_layer() is the TCP socket underneath.
template <class S>
struct StreamKind;

template <>
struct StreamKind<asio::ip::tcp::socket> {
    static constexpr bool plain = true;
    static asio::awaitable<void> endSend(asio::ip::tcp::socket& s);
    static asio::awaitable<std::error_code> waitReadable(asio::ip::tcp::socket& s);
    static size_t readNow(asio::ip::tcp::socket& s, asio::mutable_buffer into, std::error_code& ec);
    static asio::awaitable<std::error_code> writeAll(asio::ip::tcp::socket& s, asio::const_buffer data);
};

// One user-space copy buffer: a whole TLS record's payload, so a TLS read never has to split one.
inline constexpr size_t kCopyBufferBytes = 16 * 1024;

// Buffers one direction copies before it lets the connection's other work run.
inline constexpr int kCopyBurst = 64;

namespace detail {

// Moves one direction through user space: any stream kind, TLS included. The buffer is taken when
// the source becomes readable and given back when it has nothing more, so an idle connection holds
// none. Ends cleanly (no error) when `from` reports end of stream, after `to` has been told so; ends
// with the error otherwise, or as soon as it finds `failed` set by the other direction.
template <class From, class To>
asio::awaitable<std::error_code> copyMove(From& from, To& to, const bool& failed) {
    const std::error_code aborted = asio::error::operation_aborted;
    for (;;) {
        std::error_code waited = co_await StreamKind<From>::waitReadable(from);
        if (waited) co_return waited;
        if (failed) co_return aborted;
        auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyBufferBytes);
        for (int burst = 0;; ++burst) {
            std::error_code ec;
            size_t n = StreamKind<From>::readNow(from, asio::buffer(buffer.get(), kCopyBufferBytes), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec == asio::error::eof) {
                co_await StreamKind<To>::endSend(to);
                co_return std::error_code{};
            }
            if (ec) co_return ec;
            ec = co_await StreamKind<To>::writeAll(to, asio::buffer(buffer.get(), n));
            if (ec) co_return ec;
            if (failed) co_return aborted;
            // A source that never runs dry must not keep the connection's loop to itself.
            if (burst % kCopyBurst == kCopyBurst - 1) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                if (failed) co_return aborted;
            }
        }
    }
}

// Ends a failed relay's stream at once: its pending operations are cancelled, and its close will
// be a reset, so that the peer learns the stream broke (rather than ended) and is not left sending
// into a window that never opens again.
template <class S>
void abortStream(S& s) {
    std::error_code ignored;
    s.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    s.lowest_layer().cancel(ignored);
}

// One direction through user space; the first direction to fail aborts both streams.
template <class From, class To>
asio::awaitable<void> copyOneWay(From& from, To& to, bool& failed) {
    std::error_code ec = co_await copyMove(from, to, failed);
    if (ec && !failed) {
        failed = true;
        abortStream(from);
        abortStream(to);
    }
}

template <class S>
void closeStream(S& s) {
    std::error_code ignored;
    s.lowest_layer().close(ignored);
}

template <class In, class To>
asio::awaitable<void> copyRelay(In conn_in, To conn_to) {
    auto ex = co_await asio::this_coro::executor;
    bool failed = false;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, copyOneWay(conn_to, conn_in, failed), asio::experimental::deferred),
        asio::co_spawn(ex, copyOneWay(conn_in, conn_to, failed), asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    closeStream(conn_to);
    closeStream(conn_in);
}

#if VQ_HAVE_SPLICE
// The state of one relay through the kernel; relay.cpp holds the logic. Each direction fills its
// pipe from its source and drains it into its sink, and waits whenever the source is most likely
// empty or the sink full. Once both directions have ended it closes the backend socket, then the
// client socket, and calls `finished`, which deletes the object.
class SpliceRelay {
public:
    using Finished = void (*)(SpliceRelay*);
    SpliceRelay(Finished finished, asio::any_io_executor ex, asio::ip::tcp::socket conn_in,
                asio::ip::tcp::socket conn_to);
    SpliceRelay(const SpliceRelay&) = delete;
    SpliceRelay& operator=(const SpliceRelay&) = delete;
    void begin();

private:
    struct Flow {
        asio::ip::tcp::socket& from;
        asio::ip::tcp::socket& to;
        Pipe pipe;
        size_t held = 0;       // bytes in the pipe, not yet in `to`
        bool drained = false;  // the last fill emptied `from`, most likely
        char peek = 0;
    };
    void pump(Flow& f);
    void copyWithoutPipe(Flow& f);
    void endOfStream(Flow& f);
    void awaitReadable(Flow& f);
    void awaitWritable(Flow& f);
    void end(Flow& f, bool failed);
    void close();

    Finished finished_;
    asio::any_io_executor ex_;
    asio::ip::tcp::socket in_, to_;
    Flow flows_[2];
    int running_ = 2;
    bool starting_ = false;
    bool failed_ = false;
};

// A relay with its completion handler. The completion goes through a plain function pointer rather
// than a virtual call: nothing of the relay needs the vtable, and a relay may finish while the process
// has no free descriptor (where sanitizers cannot check a dynamic type).
template <class Handler>
class SpliceRelayOp final : public SpliceRelay {
public:
    SpliceRelayOp(Handler handler, asio::any_io_executor ex, asio::ip::tcp::socket conn_in,
                  asio::ip::tcp::socket conn_to)
        : SpliceRelay(&finish, std::move(ex), std::move(conn_in), std::move(conn_to)), handler_(std::move(handler)) {}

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
    asio::any_io_executor ex;
    template <class Handler>
    void operator()(Handler&& handler, asio::ip::tcp::socket conn_in, asio::ip::tcp::socket conn_to) const {
        (new SpliceRelayOp<std::decay_t<Handler>>(std::forward<Handler>(handler), ex, std::move(conn_in),
                                                  std::move(conn_to)))
            ->begin();
    }
};
#endif

}  // namespace detail

// The ways of relaying both directions of one connection. A way takes both connections and runs on
// the executor given, where nothing else of the connection may run at the same time (its I/O
// thread, or a strand), in a process that ignores SIGPIPE. End of stream on one direction ends the
// sending side of the other connection while the other direction keeps flowing; the relay is over
// when both have ended, or at once when either fails. Then it closes the backend connection, after
// it the client connection, and completes `token` (asio::detached when nobody waits).

// Through user space, one coroutine per direction: any stream kind, TLS included.
struct CopyWay {
    template <class In, class To, class Token>
    static auto start(asio::any_io_executor ex, In conn_in, To conn_to, Token&& token) {
        return asio::co_spawn(ex, detail::copyRelay(std::move(conn_in), std::move(conn_to)),
                              std::forward<Token>(token));
    }
};

#if VQ_HAVE_SPLICE
// Two plain TCP sockets through a pipe per direction with splice(2): the payload never enters user
// space. Driven by readiness callbacks rather than coroutines, so an idle connection costs one
// small object and two pending waits, and a pipe only while data is in flight; when no pipe can be
// had, a direction copies through a buffer on the stack instead.
struct SpliceWay {
    template <class Token>
    static auto start(asio::any_io_executor ex, asio::ip::tcp::socket conn_in, asio::ip::tcp::socket conn_to,
                      Token&& token) {
        return asio::async_initiate<Token, void()>(detail::StartSpliceRelay{std::move(ex)}, token, std::move(conn_in),
                                                   std::move(conn_to));
    }
};
using KernelWay = SpliceWay;
#else
// Kernel socket splicing with SO_SPLICE (VQ_HAVE_SO_SPLICE) is the Way that belongs here; until it is
// written those platforms copy plain pairs through user space too.
using KernelWay = CopyWay;
#endif

// The relay of one connection, the client connection conn_in and the backend connection conn_to:
// plain pairs go through the kernel where the platform allows it, every other pair through user
// space. It returns at once; the relay owns both connections from then on.
template <class In, class To, class Token>
auto pipeAndClose(asio::any_io_executor ex, In conn_in, To conn_to, Token&& token) {
    using Way = std::conditional_t<StreamKind<In>::plain && StreamKind<To>::plain, KernelWay, CopyWay>;
    return Way::start(std::move(ex), std::move(conn_in), std::move(conn_to), std::forward<Token>(token));
}

}  // namespace vq
