// Linux only (VQ_HAVE_SPLICE): plain TCP pairs relayed through the kernel with splice(2). OpenBSD's
// SO_SPLICE (VQ_HAVE_SO_SPLICE), which hands a whole direction to the kernel, would be an engine of its
// own beside this one; until it is written, those platforms relay plain pairs with the copy relay.
#include "tunnel/splice_relay.hpp"

#if VQ_HAVE_SPLICE
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vq::tunnel {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
// Pipe loads one direction moves before it lets the loop's other connections run.
constexpr int kSpliceBurst = 16;
// Reads up to this size are copied through user space: for a short message two copies cost less
// than moving pages through a pipe, and a part the sink does not take at once still fits into an
// empty pipe in one write.
constexpr size_t kCopyReadBytes = PIPE_BUF;

// A send that failed other than at a full socket.
bool failedSend(const std::error_code& ec) { return ec && ec != asio::error::would_block; }

// Why a call that moves bytes failed with `result`: its errno below 0, else it moved less than it must.
std::error_code failureOf(ssize_t result) {
    return result < 0 ? socketError(errno) : make_error_code(std::errc::io_error);
}

}  // namespace

SpliceRelay::SpliceRelay(Endpoint& client, Endpoint& backend)
    : RelayBase(client, backend), flows_{Flow{backend, client}, Flow{client, backend}} {}

void SpliceRelay::start(std::weak_ptr<void> owner, Over over, Over halfway) {
    own(std::move(owner), over, halfway);
    // The splices are ours, not the event loop's, so neither socket may block; most are
    // non-blocking already from their first asynchronous operation.
    std::error_code ec;
    for (Flow& f : flows_)
        if (!ec && !f.from.socket.native_non_blocking()) f.from.socket.native_non_blocking(true, ec);
    // Each direction starts with a read: what the peer has sent already goes on at once, and a
    // source found empty is waited for from then on. Where a wait also reports what is there already,
    // the backend, only just connected, is waited for at once: it has most likely sent nothing yet.
    for (Flow& f : flows_) {
        if (ec) {
            end(f, ec);
            continue;
        }
        try {
            if (kWaitReportsWhatIsThere && &f.from == &backend_)
                await(f, asio::socket_base::wait_read);
            else
                advance(f);
        } catch (...) {
            end(f, kStepThrew);
        }
    }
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
    if (failed()) return end(f, asio::error::operation_aborted);
    if (leads(f.from)) {
        ssize_t got = 0;
        bool empty = false;
        if (!sendLead(f, got, empty)) return;
        // Nothing more is read now that the client has shown it has nothing, or its end; a short
        // first message is most likely all it sends before the answer, as below.
        if (f.held == 0 && empty) return drained(f);
        if (f.held == 0 && got == 0) return endOfStream(f);
        if (f.held == 0 && kWaitReportsWhatIsThere) return drained(f);
    }
    for (int loads = 0;;) {
        if (f.held > 0) {
            ssize_t put = ::splice(f.pipe.readEnd, nullptr, f.to.socket.native_handle(), nullptr, f.held, kSpliceFlags);
            if (put > 0) {
                moved();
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
        if (!f.pipe) f.pipe = threadPipes().take();
        if (!f.pipe) return copyWithoutPipe(f);
        // A source that never runs dry must not keep the loop to itself.
        if (++loads > kSpliceBurst) return post([this, &f] { pump(f); });
        ssize_t got;
        if (f.bulk) {
            got = ::splice(f.from.socket.native_handle(), nullptr, f.pipe.writeEnd, nullptr, f.pipe.capacity,
                           kSpliceFlags);
            if (got > 0) {
                moved();
                f.held = static_cast<size_t>(got);
                f.bulk = f.held >= kCopyReadBytes;
                if (f.held == f.pipe.capacity) growPipe(f.pipe);
                continue;
            }
        } else {
            char buffer[kCopyReadBytes];
            got = ::recv(f.from.socket.native_handle(), buffer, sizeof buffer, 0);
            if (got > 0) {
                moved();
                // A source that fills the buffer is most likely sending in bulk: the pipe takes over.
                f.bulk = static_cast<size_t>(got) == sizeof buffer;
                std::error_code sent;
                size_t put = sendSome(f.to.socket.native_handle(), buffer, static_cast<size_t>(got), sent);
                if (failedSend(sent)) return end(f, sent);
                if (!hold(f, buffer + put, static_cast<size_t>(got) - put))
                    return end(f, make_error_code(std::errc::io_error));
                // A client that sent less than a read takes has most likely sent its request and waits for
                // the answer: where the wait reports what is there already, that is found out without a
                // read that fails. (A backend's answer is read on: its end of stream often follows at once.)
                if (kWaitReportsWhatIsThere && !f.bulk && f.held == 0 && &f.from == &client_) return drained(f);
                continue;
            }
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return drained(f);
        return got == 0 ? endOfStream(f) : end(f, failureOf(got));
    }
}

bool SpliceRelay::sendLead(Flow& f, ssize_t& got, bool& empty) {
    char buffer[kCopyReadBytes];
    got = receiveNow(f.from.socket.native_handle(), buffer, sizeof buffer);
    empty = got < 0 && wouldBlock(errno);
    if (got < 0 && !empty) {
        end(f, failureOf(got));
        return false;
    }
    if (got > 0) moved();
    const std::string lead = std::move(lead_);
    lead_.clear();
    const size_t read = static_cast<size_t>(std::max<ssize_t>(got, 0));
    // Both parts in one send, without copying them together.
    iovec parts[2] = {{const_cast<char*>(lead.data()), lead.size()}, {buffer, read}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = read > 0 ? 2 : 1;
    ssize_t put;
    do {
        put = ::sendmsg(f.to.socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    if (put < 0 && !wouldBlock(errno)) {
        end(f, socketError(errno));
        return false;
    }
    const size_t sent = static_cast<size_t>(std::max<ssize_t>(put, 0));
    if (sent == lead.size() + read) return true;
    // A socket just connected takes far more than this; should it not, the pipe holds the rest.
    if (!f.pipe) f.pipe = threadPipes().take();
    const size_t leadSent = std::min(sent, lead.size());
    if (!f.pipe || !hold(f, lead.data() + leadSent, lead.size() - leadSent) ||
        !hold(f, buffer + (sent - leadSent), read - (sent - leadSent))) {
        end(f, make_error_code(std::errc::io_error));
        return false;
    }
    return true;
}

void SpliceRelay::drained(Flow& f) {
    // An idle direction holds no pipe (and one that sent only its lead never took one).
    if (f.pipe) threadPipes().giveBack(f.pipe);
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
    const int source = f.from.socket.native_handle(), sink = f.to.socket.native_handle();
    for (int loads = 0;;) {
        if (++loads > kSpliceBurst) return post([this, &f] { pump(f); });
        ssize_t got = ::recv(source, buffer, sizeof buffer, MSG_PEEK);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) return await(f, asio::socket_base::wait_read);
        if (got <= 0) return got == 0 ? endOfStream(f) : end(f, failureOf(got));
        std::error_code sent;
        size_t put = sendSome(sink, buffer, static_cast<size_t>(got), sent);
        if (failedSend(sent)) return end(f, sent);
        if (put == 0) return await(f, asio::socket_base::wait_write);
        moved();
        if (ssize_t taken = ::recv(source, buffer, put, 0); taken != static_cast<ssize_t>(put))
            return end(f, failureOf(taken));
    }
}

void SpliceRelay::endOfStream(Flow& f) {
    // The peer learns it too, unless the other direction is over as well and the close that follows
    // at once tells it.
    if (bothRunning()) f.to.shutdownSend();
    end(f);
}

void SpliceRelay::await(Flow& f, asio::socket_base::wait_type what) {
    // Under epoll Asio arms the descriptor anew for each wait, so whatever came in before it (data, end
    // of stream, an error) ends it at once; elsewhere a read wait starts only once a read found the
    // source empty, and all that comes after is new to it.
    Endpoint& e = what == asio::socket_base::wait_read ? f.from : f.to;
    e.socket.async_wait(what, held([this, &f](const std::error_code& ec) {
                            if (ec)
                                end(f, ec);
                            else
                                pump(f);
                        }));
}

void SpliceRelay::end(Flow& f, const std::error_code& failure) {
    if (f.pipe) {
        // Bytes still held by the pipe make it unfit for another connection.
        if (f.held > 0)
            closePipe(f.pipe);
        else
            threadPipes().giveBack(f.pipe);
    }
    ended(failure);
}

}  // namespace vq::tunnel
#endif
