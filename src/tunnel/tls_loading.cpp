// Loading one side's certificate-and-key pairs and CA pool into a context.
#include "tunnel/tls_loading.hpp"

#include "tls/keypair.hpp"
#include "tls/pool.hpp"

namespace vq {

Result<SslCtxPtr> newTunnelContext(bool server) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx)
        return Error(std::string("tls: cannot make a ") + (server ? "server" : "client") +
                     " context: " + openSslErrorText());
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

size_t loadKeyPairs(SSL_CTX* ctx, const List<CertKeyPair>& certs, LoadWarning::Kind kind,
                    std::vector<LoadWarning>& warnings) {
    if (!certs) return 0;
    std::vector<Status> results(certs->size());
    size_t loaded = 0;
    // A context holds one certificate per key type and a later one of the same type replaces it; going
    // through the list from its end leaves the first pair of each type in place, so the first pair stays
    // the one a handshake falls back on. The warnings still come in list order.
    for (size_t i = certs->size(); i-- > 0;) {
        const CertKeyPair& pair = (*certs)[i];
        Result<KeyPair> made = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
        results[i] = made ? useKeyPair(ctx, *made) : made.status();
        if (!results[i]) ++loaded;
    }
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i]) warnings.push_back({kind, (*certs)[i].CertFile, i, results[i]});
    return loaded;
}

X509StorePtr makeCaPool(const List<CertItem>& items, std::vector<LoadWarning>& warnings) {
    X509StorePtr store(X509_STORE_new());
    if (!store || !items) return store;
    for (const CertItem& item : *items)
        if (addPemCertificates(item.CertPem, store.get()) == 0)
            warnings.push_back({LoadWarning::Kind::CaCertificate, item.CertFile, 0, {}});
    return store;
}

std::vector<std::string> pinnedTexts(const List<CertItem>& items) {
    std::vector<std::string> texts;
    if (items)
        for (const CertItem& item : *items) texts.push_back(item.CertPem);
    return texts;
}

}  // namespace vq
