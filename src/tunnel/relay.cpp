// The plain TCP pieces of the relay: the TCP half-close and the zero-copy splice(2) direction.
#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "tunnel/pipes.hpp"

namespace vq {

asio::awaitable<void> StreamKind<asio::ip::tcp::socket>::endSend(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    co_return;
}

size_t StreamKind<asio::ip::tcp::socket>::readNow(asio::ip::tcp::socket& s, asio::mutable_buffer into,
                                                  std::error_code& ec) {
    // In non-blocking mode a read that finds nothing fails with would_block instead of waiting.
    if (!s.non_blocking()) s.non_blocking(true, ec);
    return ec ? 0 : s.read_some(into, ec);
}

asio::awaitable<std::error_code> StreamKind<asio::ip::tcp::socket>::writeAll(asio::ip::tcp::socket& s,
                                                                             asio::const_buffer data) {
    // Most writes fit into the socket's buffer at once and need no trip through the event loop, which
    // would hand the connection to another thread for every buffer.
    std::error_code ec;
    if (!s.non_blocking()) s.non_blocking(true, ec);
    size_t n = ec ? 0 : s.write_some(data, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    data += n;
    ec = {};
    if (data.size() > 0) co_await asio::async_write(s, data, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

#if VQ_HAVE_SPLICE
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Pipe loads one direction moves before it lets the loop's other connections run.
constexpr int kSpliceBurst = 16;

// A receive's end of stream, the only error of Asio's miscellaneous category a receive can report.
// Told by the category's address rather than by comparing codes, which calls into the category
// object: this runs when the process may have no descriptor free, where a sanitizer's check of that
// call fails.
bool isEndOfStream(const std::error_code& ec) { return &ec.category() == &asio::error::get_misc_category(); }

// Ends a failed relay's socket at once: its pending waits are cancelled, and its close will be a reset,
// so that the peer learns the stream broke (rather than ended) and is not left sending into a window
// that never opens again.
void abortSocket(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.cancel(ignored);
}

}  // namespace

namespace detail {

SpliceRelay::SpliceRelay(Finished finished, asio::any_io_executor ex, asio::ip::tcp::socket& conn_in,
                         asio::ip::tcp::socket& conn_to)
    : finished_(finished), ex_(std::move(ex)), in_(conn_in), to_(conn_to), flows_{Flow{to_, in_}, Flow{in_, to_}} {}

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
    if (running_ == 0) asio::post(ex_, [this] { finished_(this); });
}

void SpliceRelay::pump(Flow& f) {
    // A completion that was already on its way when the other direction failed.
    if (failed_) return end(f, true);
    for (int loads = 0;;) {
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
        // A process out of descriptors cannot make a pipe; the direction then goes on through user
        // space rather than failing a connection that works. The pipe is empty here, so no byte is
        // held back by the switch.
        if (!f.pipe && threadPipes().take(f.pipe)) return copyWithoutPipe(f);
        // A source that never runs dry must not keep the loop to itself: the peek of the wait
        // completes at once, behind whatever else the loop has to do.
        if (++loads > kSpliceBurst) return awaitReadable(f);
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
        return got == 0 ? endOfStream(f) : end(f, true);
    }
}

void SpliceRelay::copyWithoutPipe(Flow& f) {
    // Peeked from the source, sent as far as the sink takes it, and only then taken from the source,
    // so that nothing has to be held between wake-ups.
    char buffer[kCopyBufferBytes];
    const int source = f.from.native_handle(), sink = f.to.native_handle();
    for (int loads = 0;;) {
        if (++loads > kSpliceBurst) return awaitReadable(f);
        ssize_t got = ::recv(source, buffer, sizeof buffer, MSG_PEEK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return awaitReadable(f);
        if (got <= 0) return got == 0 ? endOfStream(f) : end(f, true);
        ssize_t put = ::send(sink, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return awaitWritable(f);
        if (put < 0) return end(f, true);
        if (::recv(source, buffer, static_cast<size_t>(put), 0) != put) return end(f, true);
    }
}

void SpliceRelay::endOfStream(Flow& f) {
    // The peer learns it too, unless the other direction is over as well and the close that follows
    // at once tells it.
    if (running_ == 2) {
        std::error_code ignored;
        f.to.shutdown(asio::socket_base::shutdown_send, ignored);
    }
    end(f, false);
}

void SpliceRelay::awaitReadable(Flow& f) {
    // A one-byte peek rather than a readiness wait: the event loop tries it at once and then waits
    // for the next edge, without re-arming the descriptor each time. The peek takes a pending
    // socket error (a reset) with it, so an error ends the flow here; data and end of stream are
    // for the splice to take.
    f.from.async_receive(asio::buffer(&f.peek, 1), asio::socket_base::message_peek,
                         asio::bind_executor(ex_, [this, &f](const std::error_code& ec, size_t) {
                             if (failed_ || (ec && !isEndOfStream(ec)))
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
        abortSocket(in_);
        abortSocket(to_);
    }
    if (--running_ == 0 && !starting_) finished_(this);
}

}  // namespace detail
#endif

}  // namespace vq
