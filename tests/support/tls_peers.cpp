// TLS test peers: blocking TLS connections and a TLS echo backend.
#include "support/tls_peers.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>

namespace vqtest {
namespace {

// Every blocking call of a test peer ends within this bound, so a broken relay fails a test instead of
// hanging it.
constexpr int kIoBoundSeconds = 10;

// Waits (boundedly) until the descriptor can do what the library asked for.
bool waitFor(int fd, int sslError) {
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, kIoBoundSeconds * 1000) > 0;
}

bool mustWait(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

}  // namespace

// One connection may be read by one thread while another writes it, but the library allows only one
// call on an SSL at a time: after the handshake the socket stops blocking, every call holds the
// connection's lock, and the waits for the socket happen outside it.
void TlsConn::startSharing() {
    mu_ = std::make_unique<std::mutex>();
    if (ok_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

TlsConn TlsConn::connected(int port, SSL_CTX* ctx) {
    TlsConn c;
    c.owned_ = connectLoopback(port);
    c.fd_ = c.owned_.get();
    if (!c.owned_) return c;
    setIoBound(c.fd_, kIoBoundSeconds);
    c.ssl_.reset(SSL_new(ctx));
    SSL_set_fd(c.ssl_.get(), c.fd_);
    return c;
}

void TlsConn::finishConnect() {
    ok_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
    startSharing();
}

TlsConn TlsConn::connect(int port, SSL_CTX* ctx, const std::string& serverName) {
    TlsConn c = connected(port, ctx);
    if (!c.ssl_) return c;
    if (!serverName.empty()) {
        SSL_set_tlsext_host_name(c.ssl_.get(), serverName.c_str());
        SSL_set1_host(c.ssl_.get(), serverName.c_str());
    }
    c.finishConnect();
    return c;
}

TlsConn TlsConn::connectAfter(int port, SSL_CTX* ctx, std::string_view lead, Lead how) {
    TlsConn c = connected(port, ctx);
    if (!c.ssl_) return c;
    if (how == Lead::ByteAtATime) {
        // Each byte its own segment, as far as the sender decides it.
        const int one = 1;
        ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char byte : lead)
            if (!sendAll(c.fd_, std::string_view(&byte, 1))) return c;
    } else {
        // The ClientHello is written into memory first, and leaves behind the lead in one send.
        BIO* hello = BIO_new(BIO_s_mem());
        SSL_set0_wbio(c.ssl_.get(), hello);
        const int flags = ::fcntl(c.fd_, F_GETFL);
        ::fcntl(c.fd_, F_SETFL, flags | O_NONBLOCK);
        const int first = SSL_connect(c.ssl_.get());
        ::fcntl(c.fd_, F_SETFL, flags);
        if (first == 1 || SSL_get_error(c.ssl_.get(), first) != SSL_ERROR_WANT_READ) return c;
        char* bytes = nullptr;
        const long size = BIO_get_mem_data(hello, &bytes);
        if (!sendAll(c.fd_, std::string(lead) + std::string(bytes, static_cast<size_t>(size)))) return c;
        BIO* socket = BIO_new_socket(c.fd_, BIO_NOCLOSE);
        SSL_set0_wbio(c.ssl_.get(), socket);
    }
    c.finishConnect();
    return c;
}

TlsConn TlsConn::accept(int fd, SSL_CTX* ctx) {
    TlsConn c;
    c.fd_ = fd;
    setIoBound(fd, kIoBoundSeconds);
    c.ssl_.reset(SSL_new(ctx));
    SSL_set_fd(c.ssl_.get(), fd);
    c.ok_ = SSL_accept(c.ssl_.get()) == 1;
    ERR_clear_error();
    c.startSharing();
    return c;
}

bool TlsConn::send(std::string_view data) {
    while (!data.empty()) {
        int n, err;
        {
            std::lock_guard lock(*mu_);
            n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
            err = SSL_get_error(ssl_.get(), n);
            ERR_clear_error();
        }
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (!mustWait(err) || !waitFor(fd_, err)) return false;
    }
    return true;
}

int TlsConn::read(char* into, int size, bool* clean) {
    for (;;) {
        int n, err;
        {
            std::lock_guard lock(*mu_);
            n = SSL_read(ssl_.get(), into, size);
            err = SSL_get_error(ssl_.get(), n);
            ERR_clear_error();
        }
        if (n > 0) return n;
        if (mustWait(err) && waitFor(fd_, err)) continue;
        if (clean) *clean = err == SSL_ERROR_ZERO_RETURN;
        return n;
    }
}

std::string TlsConn::readAll(bool* clean) {
    std::string out;
    char buf[16384];
    for (int n; (n = read(buf, sizeof buf, clean)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

void TlsConn::closeNotify() {
    for (;;) {
        int done, err;
        {
            std::lock_guard lock(*mu_);
            done = SSL_shutdown(ssl_.get());
            err = SSL_get_error(ssl_.get(), done);
            ERR_clear_error();
        }
        if (done >= 0 || !mustWait(err) || !waitFor(fd_, err)) return;
    }
}

bool echoes(TlsConn& c, std::string_view data) {
    if (!c.send(data)) return false;
    std::string got;
    char buf[4096];
    while (got.size() < data.size()) {
        int n = c.read(buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got == data;
}

SslCtx trustingClientContext(X509* root) {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

LoopbackServer::Handler tlsEchoHandler(SSL_CTX* ctx) {
    return [ctx](int fd) {
        TlsConn conn = TlsConn::accept(fd, ctx);
        if (!conn.ok()) return;
        char buf[16384];
        for (;;) {
            int n = conn.read(buf, sizeof buf);
            if (n <= 0 || !conn.send(std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        ERR_clear_error();
        conn.closeNotify();
    };
}

}  // namespace vqtest
