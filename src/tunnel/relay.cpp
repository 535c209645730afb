// The plain TCP pieces of the relay: the TCP half-close and the zero-copy splice(2) direction.
#include "tunnel/relay.hpp"

#include <fcntl.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <type_traits>

#include "tunnel/pipes.hpp"

namespace vq {

asio::awaitable<void> StreamKind<asio::ip::tcp::socket>::endSend(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    co_return;
}

#if VQ_HAVE_SPLICE
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

namespace detail {

SpliceRelay::SpliceRelay(asio::any_io_executor ex, asio::ip::tcp::socket conn_in, asio::ip::tcp::socket conn_to)
    : ex_(std::move(ex)), in_(std::move(conn_in)), to_(std::move(conn_to)), flows_{Flow{to_, in_}, Flow{in_, to_}} {}

void SpliceRelay::begin() {
    // The splices are ours, not the event loop's, so neither socket may block; most are
    // non-blocking already from their first asynchronous operation.
    std::error_code ec;
    for (Flow& f : flows_)
        if (!ec && !f.from.native_non_blocking()) f.from.native_non_blocking(true, ec);
    starting_ = true;
    // Each direction starts by waiting: nothing has been sent yet that the other side could
    // have answered, and a waiting peek finds a request that is there already.
    for (Flow& f : flows_) {
        if (ec)
            end(f, true);
        else
            awaitReadable(f);
    }
    starting_ = false;
    // Completing inside the initiating call would resume a waiting caller too early.
    if (running_ == 0) asio::post(ex_, [this] { close(); });
}

void SpliceRelay::pump(Flow& f) {
    // A completion that was already on its way when the other direction failed.
    if (failed_) return end(f, true);
    for (;;) {
        if (f.held > 0) {
            ssize_t put = ::splice(f.pipe.readEnd, nullptr, f.to.native_handle(), nullptr, f.held, kSpliceFlags);
            if (put > 0) {
                f.held -= static_cast<size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno == EAGAIN) return awaitWritable(f);
            return end(f, true);
        }
        if (f.drained) {
            // The last fill took less than it asked for, so the socket is most likely empty: wait
            // rather than ask again.
            f.drained = false;
            threadPipes().giveBack(f.pipe);
            return awaitReadable(f);
        }
        if (!f.pipe && threadPipes().take(f.pipe)) return end(f, true);
        ssize_t got =
            ::splice(f.from.native_handle(), nullptr, f.pipe.writeEnd, nullptr, f.pipe.capacity, kSpliceFlags);
        if (got > 0) {
            f.held = static_cast<size_t>(got);
            f.drained = f.held < f.pipe.capacity;
            if (!f.drained) growPipe(f.pipe);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) {
            threadPipes().giveBack(f.pipe);
            return awaitReadable(f);
        }
        // End of stream: the peer learns it too, unless the other direction is over as well and
        // the close that follows at once tells it.
        if (got == 0 && running_ == 2) {
            std::error_code ignored;
            f.to.shutdown(asio::socket_base::shutdown_send, ignored);
        }
        return end(f, got != 0);
    }
}

void SpliceRelay::awaitReadable(Flow& f) {
    // A one-byte peek rather than a readiness wait: the event loop tries it at once and then waits
    // for the next edge, without re-arming the descriptor each time. The peek takes a pending
    // socket error (a reset) with it, so an error ends the flow here; data and end of stream are
    // for the splice to take.
    f.from.async_receive(asio::buffer(&f.peek, 1), asio::socket_base::message_peek,
                         asio::bind_executor(ex_, [this, &f](const std::error_code& ec, size_t) {
                             if (failed_ || (ec && ec != asio::error::eof))
                                 end(f, true);
                             else
                                 pump(f);
                         }));
}

void SpliceRelay::awaitWritable(Flow& f) {
    f.to.async_wait(asio::socket_base::wait_write, asio::bind_executor(ex_, [this, &f](const std::error_code& ec) {
                        if (failed_ || ec)
                            end(f, true);
                        else
                            pump(f);
                    }));
}

void SpliceRelay::end(Flow& f, bool failed) {
    if (f.pipe) {
        // Bytes still held by the pipe make it unfit for another connection.
        if (f.held > 0)
            closePipe(f.pipe);
        else
            threadPipes().giveBack(f.pipe);
    }
    if (failed && !failed_) {
        failed_ = true;
        abortStream(in_);
        abortStream(to_);
    }
    if (--running_ == 0 && !starting_) close();
}

void SpliceRelay::close() {
    closeStream(to_);
    closeStream(in_);
    finished();
}

}  // namespace detail
#endif

}  // namespace vq
