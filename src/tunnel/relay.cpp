// The plain TCP pieces of the relay: the TCP half-close and the zero-copy splice(2) direction.
#include "tunnel/relay.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>

#include "tunnel/pipes.hpp"

namespace vq {

void StreamKind<asio::ip::tcp::socket>::shutdownSend(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
}

namespace {

// A failed call's errno as the relay's error: would_block for a socket that has nothing or no room now.
std::error_code socketError(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
    return {err, asio::error::get_system_category()};
}

bool resetByPeer(const std::error_code& ec) {
    // A write after the peer's reset fails with EPIPE once the reset itself has been reported.
    return ec == std::errc::connection_reset || ec == std::errc::broken_pipe;
}

void stopSocket(asio::ip::tcp::socket::lowest_layer_type& s, bool reset) {
    std::error_code ignored;
    if (reset) s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.cancel(ignored);
}

}  // namespace

// MSG_DONTWAIT rather than the socket's mode: a socket whose first operation this is has not been made
// non-blocking yet, and making it so would take a call of its own.
size_t StreamKind<asio::ip::tcp::socket>::readNow(asio::ip::tcp::socket& s, asio::mutable_buffer into,
                                                  std::error_code& ec) {
    for (;;) {
        ssize_t got = ::recv(s.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        if (got > 0) return static_cast<size_t>(got);
        if (got < 0 && errno == EINTR) continue;
        ec = got == 0 ? asio::error::eof : socketError(errno);
        return 0;
    }
}

size_t StreamKind<asio::ip::tcp::socket>::writeNow(asio::ip::tcp::socket& s, asio::const_buffer data,
                                                   std::error_code& ec, asio::socket_base::wait_type& wait) {
    size_t taken = detail::sendSome(s.native_handle(), data.data(), data.size(), ec);
    wait = asio::socket_base::wait_write;
    return taken;
}

namespace detail {

size_t sendSome(int fd, const void* data, size_t size, std::error_code& ec) {
    const auto* bytes = static_cast<const char*>(data);
    size_t taken = 0;
    while (taken < size) {
        ssize_t put = ::send(fd, bytes + taken, size - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
            taken += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        ec = put < 0 ? socketError(errno) : std::error_code(EPIPE, asio::error::get_system_category());
        break;
    }
    return taken;
}

void stopBoth(asio::ip::tcp::socket::lowest_layer_type& a, asio::ip::tcp::socket::lowest_layer_type& b,
              const std::error_code& cause) {
    const bool reset = resetByPeer(cause);
    stopSocket(a, reset);
    stopSocket(b, reset);
}

}  // namespace detail

#if VQ_HAVE_SPLICE
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Pipe loads one direction moves before it lets the loop's other connections run.
constexpr int kSpliceBurst = 16;
// Reads up to this size are copied through user space: for a short message two copies cost less
// than moving pages through a pipe, and a part the sink does not take at once still fits into an
// empty pipe in one write.
constexpr size_t kCopyReadBytes = PIPE_BUF;
// Whether a read wait ends at once for what has come in already, end of stream included: Asio's epoll
// reactor arms the descriptor anew for each wait. Where waits see only new arrivals (kqueue's
// edge-triggered filters), a source is read until it is empty before any wait.
#if defined(ASIO_HAS_EPOLL)
constexpr bool kWaitReportsWhatIsThere = true;
#else
constexpr bool kWaitReportsWhatIsThere = false;
#endif

// A send that failed other than at a full socket.
bool failedSend(const std::error_code& ec) { return ec && ec != asio::error::would_block; }

// Why a call that moves bytes failed with `result`: its errno below 0, else it moved less than it must.
std::error_code failureOf(ssize_t result) {
    return result < 0 ? socketError(errno) : make_error_code(std::errc::io_error);
}

}  // namespace

namespace detail {

SpliceRelay::SpliceRelay(Finished finished, asio::any_io_executor ex, asio::ip::tcp::socket& conn_in,
                         asio::ip::tcp::socket& conn_to)
    : RelayCore(finished, std::move(ex)), in_(conn_in), to_(conn_to), flows_{Flow{to_, in_}, Flow{in_, to_}} {}

void SpliceRelay::begin() {
    // The splices are ours, not the event loop's, so neither socket may block; most are
    // non-blocking already from their first asynchronous operation.
    std::error_code ec;
    for (Flow& f : flows_)
        if (!ec && !f.from.native_non_blocking()) f.from.native_non_blocking(true, ec);
    starting();
    // Each direction starts with a read: what the peer has sent already goes on at once, and a
    // source found empty is waited for from then on. Where a wait also reports what is there already,
    // the backend, only just connected, is waited for at once: it has most likely sent nothing yet.
    for (Flow& f : flows_) {
        if (ec) {
            end(f, ec);
            continue;
        }
        try {
            if (kWaitReportsWhatIsThere && &f.from == &to_)
                await(f, asio::socket_base::wait_read);
            else
                advance(f);
        } catch (...) {
            end(f, kStepThrew);
        }
    }
    started();
}

void SpliceRelay::pump(Flow& f) {
    try {
        advance(f);
    } catch (...) {
        end(f, kStepThrew);
    }
}

void SpliceRelay::advance(Flow& f) {
    // A completion that was already on its way when the other direction failed.
    if (failed_) return end(f, asio::error::operation_aborted);
    for (int loads = 0;;) {
        if (f.held > 0) {
            ssize_t put = ::splice(f.pipe.readEnd, nullptr, f.to.native_handle(), nullptr, f.held, kSpliceFlags);
            if (put > 0) {
                f.held -= static_cast<size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno == EAGAIN) return await(f, asio::socket_base::wait_write);
            return end(f, failureOf(put));
        }
        // A process out of descriptors cannot make a pipe; the direction then goes on through user
        // space rather than failing a connection that works. The pipe is empty here, so no byte is
        // held back by the switch.
        if (!f.pipe && threadPipes().take(f.pipe)) return copyWithoutPipe(f);
        // A source that never runs dry must not keep the loop to itself.
        if (++loads > kSpliceBurst) return later(f);
        ssize_t got;
        if (f.bulk) {
            got = ::splice(f.from.native_handle(), nullptr, f.pipe.writeEnd, nullptr, f.pipe.capacity, kSpliceFlags);
            if (got > 0) {
                f.held = static_cast<size_t>(got);
                f.bulk = f.held >= kCopyReadBytes;
                if (f.held == f.pipe.capacity) growPipe(f.pipe);
                continue;
            }
        } else {
            char buffer[kCopyReadBytes];
            got = ::recv(f.from.native_handle(), buffer, sizeof buffer, 0);
            if (got > 0) {
                // A source that fills the buffer is most likely sending in bulk: the pipe takes over.
                f.bulk = static_cast<size_t>(got) == sizeof buffer;
                std::error_code sent;
                size_t put = sendSome(f.to.native_handle(), buffer, static_cast<size_t>(got), sent);
                if (failedSend(sent)) return end(f, sent);
                if (!hold(f, buffer + put, static_cast<size_t>(got) - put))
                    return end(f, make_error_code(std::errc::io_error));
                // A client that sent less than a read takes has most likely sent its request and waits for
                // the answer: where the wait reports what is there already, that is found out without a
                // read that fails. (A backend's answer is read on: its end of stream often follows at once.)
                if (kWaitReportsWhatIsThere && !f.bulk && f.held == 0 && &f.from == &in_) return drained(f);
                continue;
            }
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return drained(f);
        return got == 0 ? endOfStream(f) : end(f, failureOf(got));
    }
}

void SpliceRelay::drained(Flow& f) {
    // An idle direction holds no pipe.
    threadPipes().giveBack(f.pipe);
    await(f, asio::socket_base::wait_read);
}

bool SpliceRelay::hold(Flow& f, const char* data, size_t size) {
    // The pipe is empty and the part is at most PIPE_BUF bytes, so it goes in whole.
    while (size > 0) {
        ssize_t in = ::write(f.pipe.writeEnd, data, size);
        if (in < 0 && errno == EINTR) continue;
        if (in <= 0) return false;
        data += in;
        size -= static_cast<size_t>(in);
        f.held += static_cast<size_t>(in);
    }
    return true;
}

void SpliceRelay::copyWithoutPipe(Flow& f) {
    // Peeked from the source, sent as far as the sink takes it, and only then taken from the source,
    // so that nothing has to be held between wake-ups.
    char buffer[kCopyBufferBytes];
    const int source = f.from.native_handle(), sink = f.to.native_handle();
    for (int loads = 0;;) {
        if (++loads > kSpliceBurst) return later(f);
        ssize_t got = ::recv(source, buffer, sizeof buffer, MSG_PEEK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return await(f, asio::socket_base::wait_read);
        if (got <= 0) return got == 0 ? endOfStream(f) : end(f, failureOf(got));
        std::error_code sent;
        size_t put = sendSome(sink, buffer, static_cast<size_t>(got), sent);
        if (failedSend(sent)) return end(f, sent);
        if (put == 0) return await(f, asio::socket_base::wait_write);
        if (ssize_t taken = ::recv(source, buffer, put, 0); taken != static_cast<ssize_t>(put))
            return end(f, failureOf(taken));
    }
}

void SpliceRelay::endOfStream(Flow& f) {
    // The peer learns it too, unless the other direction is over as well and the close that follows
    // at once tells it.
    if (running_ == 2) {
        std::error_code ignored;
        f.to.shutdown(asio::socket_base::shutdown_send, ignored);
    }
    end(f);
}

void SpliceRelay::await(Flow& f, asio::socket_base::wait_type what) {
    // Under epoll Asio arms the descriptor anew for each wait, so whatever came in before it (data, end
    // of stream, an error) ends it at once; elsewhere a read wait starts only once a read found the
    // source empty, and all that comes after is new to it.
    asio::ip::tcp::socket& s = what == asio::socket_base::wait_read ? f.from : f.to;
    s.async_wait(what, tracked([this, &f](const std::error_code& ec) {
                     if (ec)
                         end(f, ec);
                     else
                         pump(f);
                 }));
}

void SpliceRelay::later(Flow& f) {
    post([this, &f] { pump(f); });
}

void SpliceRelay::end(Flow& f, const std::error_code& failure) {
    if (f.pipe) {
        // Bytes still held by the pipe make it unfit for another connection.
        if (f.held > 0)
            closePipe(f.pipe);
        else
            threadPipes().giveBack(f.pipe);
    }
    if (failure && !failed_) {
        failed_ = true;
        stopBoth(in_, to_, failure);
    }
    if (--running_ == 0) complete();
}

}  // namespace detail
#endif

}  // namespace vq
