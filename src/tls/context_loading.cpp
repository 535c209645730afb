// Loading one side's certificate-and-key pairs and CA pool into a context.
#include "tls/context_loading.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "platform.h"
#include "tls/pool.hpp"

namespace vq::tls {
namespace {

// The most a read-ahead takes in at once: about four full records, two on 32-bit systems, as the relay's
// copy buffer (docs/portability.md, "Sizes").
constexpr size_t kReadAheadBytes = (sizeof(void*) < 8 ? 32 : 64) * 1024;

}  // namespace

Result<SslCtxPtr> newTunnelContext(bool server) {
    const SSL_METHOD* method = server ? TLS_server_method() : TLS_client_method();
    SslCtxPtr ctx(SSL_CTX_new(method));
    if (!ctx)
        return Error(std::string("tls: cannot make a ") + (server ? "server" : "client") +
                     " context: " + openSslErrorText());
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
#if VQ_OPENSSL3
    // One TLS 1.3 session ticket per full handshake instead of the library's two: each costs about a tenth
    // of the server's handshake work, and a client may resume with its ticket more than once.
    if (server) SSL_CTX_set_num_tickets(ctx.get(), 1);
#endif
#if VQ_HAVE_SSL_HAS_PENDING
    // One read takes in whatever records have arrived instead of a header and then a body; the relay asks
    // SSL_has_pending before it waits, since bytes read ahead never wake the socket again.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
#if VQ_HAVE_SSL_READ_BUFFER_LEN
    SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadAheadBytes);
#endif
#endif
    return ctx;
}

std::vector<KeyPair> loadKeyPairs(SSL_CTX* ctx, const model::List<model::CertKeyPair>& certs, LoadWarning::Kind kind,
                                  std::vector<LoadWarning>& warnings) {
    if (!certs) return {};
    std::vector<Result<KeyPair>> made;
    for (const model::CertKeyPair& pair : *certs)
        made.push_back(X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase));
    // A context holds one certificate per key type and a later one of the same type replaces it; going
    // through the list from its end leaves the first pair of each type in place, so the first pair stays
    // the one a handshake falls back on. The warnings still come in list order.
    std::vector<Status> results(made.size());
    for (size_t i = made.size(); i-- > 0;) results[i] = made[i] ? useKeyPair(ctx, *made[i]) : made[i].status();
    std::vector<KeyPair> loaded;
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i])
            warnings.push_back({kind, (*certs)[i].CertFile, i, results[i]});
        else
            loaded.push_back(std::move(*made[i]));
    }
    return loaded;
}

void settleChains(SSL_CTX* ctx) {
#if VQ_HAVE_SSL_CTX_SET_CURRENT_CERT
    // Stepping through the pairs moves the context's current one, which a client's certificate comes from.
    X509* current = SSL_CTX_get0_certificate(ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (long more = SSL_CTX_set_current_cert(ctx, SSL_CERT_SET_FIRST); more == 1;
         more = SSL_CTX_set_current_cert(ctx, SSL_CERT_SET_NEXT)) {
        STACK_OF(X509)* given = nullptr;
        X509* leaf = SSL_CTX_get0_certificate(ctx);
        if (!leaf || SSL_CTX_get0_chain_certs(ctx, &given) != 1 || given) continue;
        // As the library does it: as much of the chain as the store gives, whether it verifies or not.
        X509_STORE_CTX* search = X509_STORE_CTX_new();
        STACK_OF(X509)* built = nullptr;
        if (search && X509_STORE_CTX_init(search, store, leaf, nullptr) == 1) {
            (void)X509_verify_cert(search);
            built = X509_STORE_CTX_get1_chain(search);
        }
        X509_STORE_CTX_free(search);
        if (!built) continue;
        X509_free(sk_X509_shift(built));
        // A chain the security level refuses here is left to the handshake, which refuses it the same way.
        if (SSL_CTX_set0_chain(ctx, built) != 1) sk_X509_pop_free(built, X509_free);
    }
    if (current) SSL_CTX_select_current_cert(ctx, current);
#else
    (void)ctx;
#endif
    ERR_clear_error();
}

X509StorePtr makeCaPool(const model::List<model::CertItem>& items, std::vector<LoadWarning>& warnings) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return store;
    // The pool's certificates are the anchors, whoever issued them: a pinned intermediate or leaf ends the
    // chain as a root would.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (!items) return store;
    for (const model::CertItem& item : *items) {
        std::vector<X509Ptr> certs;
        if (appendPemCertificates(item.CertPem, certs) == 0)
            warnings.push_back({LoadWarning::Kind::CaCertificate, item.CertFile, 0, {}});
        // A certificate the store already holds (given twice) is no failure.
        for (X509Ptr& cert : certs) X509_STORE_add_cert(store.get(), cert.get());
        ERR_clear_error();
    }
    return store;
}

std::vector<std::string> pinnedTexts(const model::List<model::CertItem>& items) {
    std::vector<std::string> texts;
    if (items)
        for (const model::CertItem& item : *items) texts.push_back(item.CertPem);
    return texts;
}

}  // namespace vq::tls
