// Two TLS connections joined in memory, for tests of contexts: the handshake run to its end on both sides,
// then a message each way, which is where a TLS 1.3 client learns that the server refused its certificate.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "support/certs.hpp"
#include "tls/keypair.hpp"
#include "tls/openssl.hpp"
#include "tls/peer_check.hpp"

namespace vqtest {

struct Joined {
    vq::tls::SslPtr server, client;
    bool accepted = false;      // both handshakes completed and a message went each way
    std::string serverRefusal;  // the server's reason for refusing the client's certificates, if it did
    std::string clientRefusal;  // the client's reason for refusing the server's certificates, if it did
};

namespace detail {

// One handshake step; false once the side has failed.
inline bool step(SSL* ssl, bool& done) {
    if (done) return true;
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) done = true;
    int err = SSL_get_error(ssl, r);
    ERR_clear_error();
    return r == 1 || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

inline bool passes(SSL* from, SSL* to, std::string_view message) {
    if (SSL_write(from, message.data(), static_cast<int>(message.size())) != static_cast<int>(message.size()))
        return false;
    char buf[64];
    int n = SSL_read(to, buf, sizeof buf);
    ERR_clear_error();
    return n > 0 && std::string_view(buf, static_cast<size_t>(n)) == message;
}

}  // namespace detail

// Joins the two (a server and a client SSL) and runs them.
inline Joined join(vq::tls::SslPtr server, vq::tls::SslPtr client) {
    Joined j{std::move(server), std::move(client)};
    BIO *a = nullptr, *b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(j.server.get(), a, a);
    SSL_set_bio(j.client.get(), b, b);
    SSL_set_accept_state(j.server.get());
    SSL_set_connect_state(j.client.get());
    bool serverDone = false, clientDone = false, alive = true;
    for (int round = 0; alive && round < 20 && !(serverDone && clientDone); ++round)
        alive = detail::step(j.server.get(), serverDone) && detail::step(j.client.get(), clientDone);
    j.accepted = alive && serverDone && clientDone && detail::passes(j.client.get(), j.server.get(), "ping") &&
                 detail::passes(j.server.get(), j.client.get(), "pong");
    j.serverRefusal = vq::tls::peerCheckFailure(j.server.get());
    j.clientRefusal = vq::tls::peerCheckFailure(j.client.get());
    return j;
}

inline vq::tls::SslPtr sslOf(SSL_CTX* ctx) { return vq::tls::SslPtr(SSL_new(ctx)); }

// A context of the library's defaults (no verification) that presents `leaf` followed by `chain`.
inline vq::tls::SslCtxPtr peerContext(bool server, const TestCert* leaf = nullptr, std::string_view chainPem = "") {
    vq::tls::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (leaf) {
        vq::Result<vq::tls::KeyPair> pair =
            vq::tls::X509KeyPair(leaf->certPem() + std::string(chainPem), leaf->keyPkcs8Pem(), "");
        if (!pair || vq::tls::useKeyPair(ctx.get(), *pair)) return nullptr;
    }
    return ctx;
}

}  // namespace vqtest
