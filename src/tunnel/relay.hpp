// The two-way relay between a client connection and its backend connection, generic over the
// stream kind; plain TCP pairs move their bytes inside the kernel where the platform allows it.
#pragma once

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

// Directions that copy through user space: any stream kind, TLS included. The buffer is taken when
// the source becomes readable and given back when it has nothing more, so an idle connection holds
// none. Ends cleanly (no error) when `from` reports end of stream, after `to` has been told so; ends
// with the error otherwise.
struct CopyWay {
    template <class From, class To>
    static asio::awaitable<std::error_code> move(From& from, To& to) {
        for (;;) {
            if (std::error_code ec = co_await StreamKind<From>::waitReadable(from)) co_return ec;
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
                if ((ec = co_await StreamKind<To>::writeAll(to, asio::buffer(buffer.get(), n)))) co_return ec;
                // A source that never runs dry must not keep the connection's strand to itself.
                if (burst % kCopyBurst == kCopyBurst - 1)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
    }
};

#if VQ_HAVE_SPLICE
// Directions between two plain TCP sockets through a pipe with splice(2): the payload never enters
// user space. The pipe is taken only while data is in flight, so idle connections hold none; when no
// pipe can be had, the direction copies like CopyWay.
struct SpliceWay {
    static asio::awaitable<std::error_code> move(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);
};
using KernelWay = SpliceWay;
#else
// Kernel socket splicing with SO_SPLICE (VQ_HAVE_SO_SPLICE) is the Way that belongs here; until it is
// written those platforms copy plain pairs through user space too.
using KernelWay = CopyWay;
#endif

namespace detail {

// Wakes the other direction of a failed relay: its pending reads see end of stream and its writes
// fail, so it ends without anyone touching its socket object.
template <class S>
void stopStream(S& s) {
    std::error_code ignored;
    s.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
}

template <class Way, class From, class To>
asio::awaitable<void> oneWay(From& from, To& to) {
    std::error_code failed = co_await Way::move(from, to);
    if (failed) {
        stopStream(from);
        stopStream(to);
    }
}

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
    auto ex = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, detail::oneWay<Way>(conn_to, conn_in), asio::experimental::deferred),
        asio::co_spawn(ex, detail::oneWay<Way>(conn_in, conn_to), asio::experimental::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    std::error_code ignored;
    conn_to.lowest_layer().close(ignored);
    conn_in.lowest_layer().close(ignored);
}

// The relay of one connection: the client connection conn_in and the backend connection conn_to,
// both closed when it returns.
template <class In, class To>
asio::awaitable<void> pipeAndClose(In& conn_in, To& conn_to) {
    co_await relayWith<detail::WayFor<In, To>>(conn_in, conn_to);
}

}  // namespace vq
