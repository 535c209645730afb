// A TLS connection over a TCP socket: the library on the socket's descriptor, Asio for readiness.
#include "tunnel/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "platform.h"
#include "tls/client_sessions.hpp"
#include "tls/peer_check.hpp"
#include "tunnel/endpoint.hpp"

namespace vq::tunnel {
namespace {

int clampLength(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

// A failed call as an error code: the errno of a failed system call, or a protocol error.
std::error_code failureOf(int sslError) {
    if (sslError == SSL_ERROR_SYSCALL && errno != 0) return {errno, asio::error::get_system_category()};
    return make_error_code(std::errc::protocol_error);
}

std::string handshakeFailure(const SSL* ssl, int sslError) {
    int savedErrno = errno;
    // A refused certificate is the whole story; the library's own entries only repeat it.
    std::string why = tls::peerCheckFailure(ssl);
    std::string library = tls::openSslErrorText();
    if (why.empty()) why = library;
    if (why.empty() && sslError == SSL_ERROR_SYSCALL)
        why = savedErrno != 0 ? std::error_code(savedErrno, std::system_category()).message()
                              : "the peer closed the connection";
    if (why.empty()) why = "error " + std::to_string(sslError);
    return "tls: handshake failed: " + why;
}

// The socket as the library sees it: reads go straight to the descriptor; writes collect in the
// stream, which sends them when the library flushes (after each handshake flight and alert) or when the
// stream itself does (after application data). The BIO's data is the stream.
TlsStream& streamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    if (streamOf(bio).collect(data, static_cast<size_t>(size))) return size;
    // The library's call fails like a failed system call; an exception could not pass through it.
    errno = ENOMEM;
    return -1;
}

int bioRead(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream& stream = streamOf(bio);
    // The answer to a flight that has only just left cannot be there yet: the wait finds out instead of a
    // read that would fail.
    if (stream.takeFlightJustSent()) {
        BIO_set_retry_read(bio);
        return -1;
    }
    const ssize_t n = receiveNow(stream.socket().native_handle(), into, static_cast<size_t>(size));
    if (n < 0 && wouldBlock(errno)) BIO_set_retry_read(bio);
    stream.noteRead(n < size);
    return static_cast<int>(n);
}

// Every other request is answered 0. BIO_CTRL_EOF among them matters: told of the socket's end, OpenSSL 3.0
// fails the connection where the peer ended its TCP without close_notify (a fatal alert, no more writes),
// and the reply of a peer that only ended its sending side could not reach it any more.
long bioCtrl(BIO* bio, int cmd, long, void*) {
    if (cmd == BIO_CTRL_WPENDING) return static_cast<long>(streamOf(bio).collectedBytes());
    if (cmd != BIO_CTRL_FLUSH) return 0;
    BIO_clear_retry_flags(bio);
    TlsStream& stream = streamOf(bio);
    const bool flight = stream.collectedBytes() > 0;
    std::error_code ec;
    if (stream.sendCollected(ec)) {
        if (flight) stream.noteFlightSent();
        return 1;
    }
    if (ec == asio::error::would_block) BIO_set_retry_write(bio);
    return -1;
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
#if VQ_HAVE_BIO_GET_NEW_INDEX
        const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
#else
        const int type = 0x7f | BIO_TYPE_SOURCE_SINK;  // any number: nothing looks BIOs up by type
#endif
        BIO_METHOD* m = BIO_meth_new(type, "velquarto socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// Bytes that collect per flush at first: a handshake flight, or four records of application data.
constexpr size_t kFirstCollect = 16 * 1024;

}  // namespace

// The stream reads and writes with MSG_DONTWAIT, whatever the socket's mode.
TlsStream::TlsStream(asio::ip::tcp::socket& socket, tls::SslPtr ssl) : socket_(&socket), ssl_(std::move(ssl)) {
    // Without a BIO (the library out of memory) every operation fails, which ends the connection.
    if (BIO* bio = BIO_new(socketMethod())) {
        BIO_set_data(bio, this);
        SSL_set_bio(ssl_.get(), bio, bio);
    }
}

bool TlsStream::collect(const void* data, size_t size) {
    if (out_.size + size > out_.capacity) {
        size_t capacity = std::max({out_.capacity * 2, out_.size + size, kFirstCollect});
        std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[capacity]);
        if (!grown) return false;
        if (out_.size) std::memcpy(grown.get(), out_.bytes.get(), out_.size);
        out_.bytes = std::move(grown);
        out_.capacity = capacity;
    }
    std::memcpy(out_.bytes.get() + out_.size, data, size);
    out_.size += size;
    return true;
}

bool TlsStream::sendCollected(std::error_code& ec) {
    std::error_code failed;
    out_.sent += sendSome(socket_->native_handle(), out_.bytes.get() + out_.sent, out_.size - out_.sent, failed);
    if (failed) {
        ec = failed;
        return false;
    }
    // All sent: an idle connection keeps no buffer.
    out_ = {};
    return true;
}

asio::awaitable<std::error_code> TlsStream::flush() {
    for (;;) {
        std::error_code ec;
        if (sendCollected(ec)) co_return std::error_code{};
        if (ec != asio::error::would_block) co_return ec;
        ec = co_await wait(Want::Write);
        if (ec) co_return ec;
    }
}

asio::awaitable<std::error_code> TlsStream::wait(Want want) {
    std::error_code ec;
    co_await socket_->async_wait(want == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

void TlsStream::noteFlightSent() { flightJustSent_ = handshaking_ && kWaitReportsWhatIsThere; }

bool TlsStream::takeFlightJustSent() { return std::exchange(flightJustSent_, false); }

asio::awaitable<Status> TlsStream::handshake() {
    handshaking_ = true;
    Status failed = co_await runHandshake();
    handshaking_ = flightJustSent_ = false;
    tls::settleSession(ssl_.get(), !failed);
    co_return failed;
}

asio::awaitable<Status> TlsStream::runHandshake() {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int done = SSL_do_handshake(ssl_.get());
        int err = done == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), done);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            std::string why = handshakeFailure(ssl_.get(), err);
            std::error_code ignored;
            sendCollected(ignored);  // the alert that says why, if the socket takes it
            co_return Error(why);
        }
        // The library flushes each flight; whatever is still collected goes before any wait for the peer.
        std::error_code ec;
        if (err != SSL_ERROR_WANT_WRITE) ec = co_await flush();
        if (!ec && err == SSL_ERROR_NONE) co_return std::nullopt;
        if (!ec) ec = co_await wait(err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write);
        if (ec) co_return Error("tls: handshake failed: " + ec.message());
    }
}

bool TlsStream::holdsBytes() const {
#if VQ_HAVE_SSL_HAS_PENDING
    return SSL_has_pending(ssl_.get()) == 1;
#else
    return SSL_pending(ssl_.get()) > 0;
#endif
}

asio::socket_base::wait_type TlsStream::beginReadWait() {
    socketDrained_ = false;  // the wait completes once the socket has something again
    return readWants_ == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
}

size_t TlsStream::readNow(asio::mutable_buffer into, std::error_code& ec) {
    // A read gives at most one record; the records that have arrived are taken together. What stops the
    // taking after some bytes is the next call's answer: asked again, the library would answer a fatal
    // error (a record that does not decrypt) as if the peer had closed its connection.
    auto* next = static_cast<unsigned char*>(into.data());
    size_t got = 0;
    ec = std::exchange(heldFailure_, {});
    if (ec) return 0;
    // After a read that stopped at an empty socket, the next one leaves finding out to the relay's wait,
    // which also wakes for whatever arrived meanwhile. Any other stop (the peer's close_notify, an error)
    // shows on the library's next read. Where waits see only new arrivals, the wait could last for ever
    // for an end of stream that came with the last bytes, so there the read is made.
    const bool nothingThere = kWaitReportsWhatIsThere && stoppedAtEmptySocket_ && socketDrained_ && !holdsBytes();
    stoppedAtEmptySocket_ = false;
    if (nothingThere) {
        readWants_ = Want::Read;
        ec = asio::error::would_block;
        return 0;
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(ssl_.get(), next + got, clampLength(into.size() - got));
        if (n <= 0) {
            const std::error_code failed = readFailure(n);
            if (got == 0)
                ec = failed;
            else if (failed != asio::error::would_block)
                heldFailure_ = failed;
            break;
        }
        got += static_cast<size_t>(n);
        if (got == into.size()) break;
        // A socket that gave less than was asked has most likely nothing more: no read that fails.
        if (socketDrained_ && !holdsBytes()) {
            stoppedAtEmptySocket_ = true;
            break;
        }
    }
    ERR_clear_error();
    // What reading made the library say (a key update's answer, say) goes now or, when the socket is
    // full, once it can take it: the reading side then waits for that.
    std::error_code sent;
    if (!sendCollected(sent) && sent == asio::error::would_block && ec == asio::error::would_block)
        readWants_ = Want::Write;
    return got;
}

std::error_code TlsStream::readFailure(int result) {
    std::error_code ec;
    switch (int err = SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            readWants_ = err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
            ec = asio::error::would_block;
            break;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            // With errno 0: the peer ended its TCP without close_notify (see bioCtrl). Many peers end so
            // (anything that just closes its socket); it is the end of their stream like close_notify.
            ec = errno == 0 ? asio::error::eof : failureOf(err);
            break;
        default:
            ec = failureOf(err);
            break;
    }
    ERR_clear_error();
    return ec;
}

size_t TlsStream::writeNow(asio::const_buffer data, std::error_code& ec, asio::socket_base::wait_type& wait) {
    const auto* next = static_cast<const unsigned char*>(data.data());
    size_t taken = 0;
    ec = {};
    while (taken < data.size()) {
        ERR_clear_error();
        errno = 0;
        // A write that has to wait is repeated with the same bytes, as the library requires: the caller
        // comes back with what is left.
        int n = SSL_write(ssl_.get(), next + taken, clampLength(data.size() - taken));
        if (n > 0) {
            taken += static_cast<size_t>(n);
            continue;
        }
        int err = SSL_get_error(ssl_.get(), n);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            ec = failureOf(err);
            return taken;
        }
        wait = err == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
        ec = asio::error::would_block;
        // What the library wrote before it stopped still goes out; only a full socket holds it.
        std::error_code sent;
        if (!sendCollected(sent) && sent != asio::error::would_block) ec = sent;
        return taken;
    }
    // The records of this write leave together.
    if (!sendCollected(ec) && ec == asio::error::would_block) wait = asio::socket_base::wait_write;
    return taken;
}

void TlsStream::queueEnd() {
    // The close_notify collects like any record and leaves through the next writeNow. The peer's own
    // comes, if ever, to the reading direction.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

}  // namespace vq::tunnel
