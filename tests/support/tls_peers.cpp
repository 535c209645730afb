// TLS test peers: blocking TLS connections and a TLS echo backend.
#include "support/tls_peers.hpp"

#include <openssl/err.h>

namespace vqtest {
namespace {

// Every blocking call of a test peer ends within this bound, so a broken relay fails a test instead of
// hanging it.
constexpr int kIoBoundSeconds = 10;

}  // namespace

TlsConn TlsConn::connect(int port, SSL_CTX* ctx, const std::string& serverName) {
    TlsConn c;
    c.owned_ = connectLoopback(port);
    c.fd_ = c.owned_.get();
    if (!c.owned_) return c;
    setIoBound(c.fd_, kIoBoundSeconds);
    c.ssl_.reset(SSL_new(ctx));
    SSL_set_fd(c.ssl_.get(), c.fd_);
    if (!serverName.empty()) SSL_set_tlsext_host_name(c.ssl_.get(), serverName.c_str());
    c.ok_ = SSL_connect(c.ssl_.get()) == 1;
    ERR_clear_error();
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
    return c;
}

bool TlsConn::send(std::string_view data) {
    while (!data.empty()) {
        int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string TlsConn::readAll(bool* clean) {
    std::string out;
    char buf[16384];
    for (;;) {
        int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (clean) *clean = SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return out;
    }
}

void TlsConn::closeNotify() {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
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
            int n = SSL_read(conn.ssl(), buf, sizeof buf);
            if (n <= 0 || !conn.send(std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        ERR_clear_error();
        conn.closeNotify();
    };
}

}  // namespace vqtest
