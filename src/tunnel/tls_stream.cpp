// A TLS connection over a TCP socket: the library on the socket's descriptor, Asio for readiness.
#include "tunnel/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>

#include "platform.h"
#include "tls/peer_check.hpp"

namespace vq {
namespace {

int clampLength(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

// A failed call as an error code: the errno of a failed system call, or a protocol error (which
// includes a peer that closed without close_notify).
std::error_code failureOf(int sslError) {
    if (sslError == SSL_ERROR_SYSCALL && errno != 0) return {errno, asio::error::get_system_category()};
    return make_error_code(std::errc::protocol_error);
}

std::string handshakeFailure(const SSL* ssl, int sslError) {
    int savedErrno = errno;
    // A refused certificate is the whole story; the library's own entries only repeat it.
    std::string why = peerCheckFailure(ssl);
    std::string library = openSslErrorText();
    if (why.empty()) why = library;
    if (why.empty() && sslError == SSL_ERROR_SYSCALL)
        why = savedErrno != 0 ? std::error_code(savedErrno, std::system_category()).message()
                              : "the peer closed the connection";
    if (why.empty()) why = "error " + std::to_string(sslError);
    return "tls: handshake failed: " + why;
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {
    std::error_code ignored;
    socket_.native_non_blocking(true, ignored);
    SSL_set_fd(ssl_.get(), socket_.native_handle());
}

asio::awaitable<std::error_code> TlsStream::wait(Want want) {
    std::error_code ec;
    co_await socket_.async_wait(want == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

asio::awaitable<Status> TlsStream::handshake() {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int done = SSL_do_handshake(ssl_.get());
        if (done == 1) co_return std::nullopt;
        int err = SSL_get_error(ssl_.get(), done);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            co_return Error(handshakeFailure(ssl_.get(), err));
        if (std::error_code ec = co_await wait(err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write))
            co_return Error("tls: handshake failed: " + ec.message());
    }
}

asio::awaitable<std::error_code> TlsStream::waitReadable() {
    // Bytes the library already holds would never wake the socket.
#if VQ_HAVE_SSL_HAS_PENDING
    if (SSL_has_pending(ssl_.get())) co_return std::error_code{};
#else
    if (SSL_pending(ssl_.get()) > 0) co_return std::error_code{};
#endif
    co_return co_await wait(readWants_);
}

size_t TlsStream::readNow(asio::mutable_buffer into, std::error_code& ec) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_.get(), into.data(), clampLength(into.size()));
    if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
    }
    switch (int err = SSL_get_error(ssl_.get(), n)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            readWants_ = err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
            ec = asio::error::would_block;
            break;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            break;
        default:
            ec = failureOf(err);
            break;
    }
    ERR_clear_error();
    return 0;
}

asio::awaitable<std::error_code> TlsStream::writeAll(asio::const_buffer data) {
    const auto* next = static_cast<const unsigned char*>(data.data());
    for (size_t left = data.size(); left > 0;) {
        ERR_clear_error();
        errno = 0;
        // A write that has to wait is repeated with the same bytes, as the library requires.
        int n = SSL_write(ssl_.get(), next, clampLength(left));
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        int err = SSL_get_error(ssl_.get(), n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            co_return failureOf(err);
        }
        if (std::error_code ec = co_await wait(err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write)) co_return ec;
    }
    co_return std::error_code{};
}

asio::awaitable<void> TlsStream::endSend() {
    for (;;) {
        ERR_clear_error();
        int done = SSL_shutdown(ssl_.get());
        // 0: close_notify went out; the peer's own comes, if ever, to the reading direction.
        if (done >= 0 || SSL_get_error(ssl_.get(), done) != SSL_ERROR_WANT_WRITE) break;
        if (co_await wait(Want::Write)) break;
    }
    ERR_clear_error();
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace vq
