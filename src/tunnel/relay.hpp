// The two-way relay between a client connection and its backend connection, generic over the
// stream kind; plain TCP pairs move their bytes inside the kernel where the platform allows it.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <system_error>
#include <type_traits>

#include "platform.h"

namespace vq {

// What the relay must know of a stream kind beyond reading and writing it. Every kind the relay
// carries specialises this: plain TCP here, TLS streams beside their handshake code. A
// specialisation provides
//   static constexpr bool plain;                  true when the bytes on the wire are the payload
//   static asio::awaitable<void> endSend(S&);     tells the peer no more data comes (TCP: FIN;
//                                                 TLS: close_notify); errors are left to the reads
// and the stream's lowest_layer() is the TCP socket underneath.
template <class S>
struct StreamKind;

template <>
struct StreamKind<asio::ip::tcp::socket> {
    static constexpr bool plain = true;
    static asio::awaitable<void> endSend(asio::ip::tcp::socket& s);
};

// One user-space copy buffer: a whole TLS record's payload, so a TLS read never has to split one.
inline constexpr size_t kCopyBufferBytes = 16 * 1024;

namespace detail {

// Wakes the other direction of a failed relay: its pending reads see end of stream and its writes
// fail, so it ends without anyone touching its socket object.
template <class S>
void stopStream(S& s) {
    std::error_code ignored;
    s.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
}

// One direction through user space. Ends when `from` reports end of stream, after `to` has been
// told so, or at the first error, after which both streams are stopped.
template <class From, class To>
asio::awaitable<void> copyOneWay(From& from, To& to) {
    std::array<unsigned char, kCopyBufferBytes> buffer;
    for (;;) {
        std::error_code ec;
        size_t n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            co_await StreamKind<To>::endSend(to);
            co_return;
        }
        if (!ec)
            co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            stopStream(from);
            stopStream(to);
            co_return;
        }
    }
}

}  // namespace detail

// The two ways of relaying both directions of a connection. Either way, end of stream on one
// direction ends the sending side of the other connection while the other direction keeps
// flowing; the relay is over when both have ended, or at once when either fails. Both must run
// where nothing else of the connection runs at the same time (its one I/O thread, or a strand),
// in a process that ignores SIGPIPE.

// Through user space, one coroutine per direction: any stream kind, TLS included.
struct CopyWay {
    template <class In, class To>
    static asio::awaitable<void> relay(In& conn_in, To& conn_to) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::copyOneWay(conn_to, conn_in), asio::experimental::deferred),
            asio::co_spawn(ex, detail::copyOneWay(conn_in, conn_to), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }
};

#if VQ_HAVE_SPLICE
// Two plain TCP sockets through a pipe per direction with splice(2): the payload never enters user
// space. Driven by readiness callbacks rather than coroutines, so an idle connection costs one
// small object and two pending waits, and a pipe only while data is in flight.
struct SpliceWay {
    static asio::awaitable<void> relay(asio::ip::tcp::socket& conn_in, asio::ip::tcp::socket& conn_to);
};
using KernelWay = SpliceWay;
#else
// Kernel socket splicing with SO_SPLICE (VQ_HAVE_SO_SPLICE) is the Way that belongs here; until it is
// written those platforms copy plain pairs through user space too.
using KernelWay = CopyWay;
#endif

// Relays with the given Way, then closes the backend connection and after it the client connection.
template <class Way, class In, class To>
asio::awaitable<void> relayWith(In& conn_in, To& conn_to) {
    co_await Way::relay(conn_in, conn_to);
    std::error_code ignored;
    conn_to.lowest_layer().close(ignored);
    conn_in.lowest_layer().close(ignored);
}

// The relay of one connection: the client connection conn_in and the backend connection conn_to,
// both closed when it returns. Plain pairs go through the kernel where the platform allows it.
template <class In, class To>
asio::awaitable<void> pipeAndClose(In& conn_in, To& conn_to) {
    using Way = std::conditional_t<StreamKind<In>::plain && StreamKind<To>::plain, KernelWay, CopyWay>;
    co_await relayWith<Way>(conn_in, conn_to);
}

}  // namespace vq
