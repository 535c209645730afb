// The TLS server settings of a tunnel's listening side.
#include "tls/server_context.hpp"

#include <functional>

#include "base/text.hpp"
#include "tls/custom.hpp"
#include "tls/peer_check.hpp"
#include "tls/server_names.hpp"

namespace vq::tls {
namespace {

// Sessions stay with the contexts of this name: the library needs one whenever it asks clients for
// certificates, and a handshake that moves to the context of a server name resumes there only because
// every context of the listener has the same.
constexpr std::string_view kSessionContext = "velquarto";

// The suites below TLS 1.3 that a listener offers unless its custom string names others, best first:
// forward-secret AEAD suites, then forward-secret CBC ones, then static RSA for old clients. The set is
// OpenSSL 3's default; the order is set here because the server's order decides and LibreSSL's default
// list is ordered by key length alone.
constexpr const char* kDefaultCipherList =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:ECDHE+AES:DHE+AES:kRSA+AESGCM:kRSA+AES:"
    "!aNULL:!eNULL:!PSK:!SRP:!DSS:!AESCCM";

int verifyMode(ClientAuth mode) {
    switch (mode) {
        case ClientAuth::None:
            return SSL_VERIFY_NONE;
        case ClientAuth::Request:
        case ClientAuth::VerifyIfGiven:
            return SSL_VERIFY_PEER;
        case ClientAuth::RequireAny:
        case ClientAuth::RequireAndVerify:
            return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    return SSL_VERIFY_NONE;
}

// Client authentication, the pool and the pin check; returns an error only when the library fails.
Status setClientChecks(SSL_CTX* ctx, const model::TCPListen& listen, std::vector<LoadWarning>& warnings) {
    ClientAuth mode = clientAuthMode(listen.ClientAuth);
    const bool pin = pinsClients(listen);
    if (pin && mode == ClientAuth::None) mode = ClientAuth::Request;
    const bool verify = mode == ClientAuth::VerifyIfGiven || mode == ClientAuth::RequireAndVerify;

    if (listen.CADatas && !listen.CADatas->empty()) {
        X509StorePtr pool = makeCaPool(listen.CADatas, warnings);
        if (!pool) return Error("tls: cannot make the client CA pool: " + openSslErrorText());
        SSL_CTX_set_cert_store(ctx, pool.release());
    } else if (verify && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return Error("tls: cannot use the system's trusted certificates: " + openSslErrorText());
    }

    // With no certificate sent the library calls no check at all, so a pin check must refuse that case.
    int flags = verifyMode(mode) | (pin ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(ctx, flags, nullptr);
    if (mode == ClientAuth::None) return std::nullopt;
    PeerCheck check{.verifyChain = verify, .failureText = "Failed to verify client certificate"};
    if (pin) check.pinned = pinnedTexts(listen.CADatas);
    return installPeerCheck(ctx, std::move(check));
}

// A context of the side's settings, given its certificates by `useCertificates` before anything else
// (as the custom settings may weaken the library's checks of them); the warnings are of the side's
// pieces that did not load, and an error from `useCertificates` makes the context unusable.
ServerTls buildContext(const model::TCPListen& listen,
                       const std::function<Status(SSL_CTX*, std::vector<LoadWarning>&)>& useCertificates) {
    ServerTls tls;
    Result<SslCtxPtr> made = newTunnelContext(true);
    if (!made) {
        tls.unusable = made.status();
        return tls;
    }
    tls.context = std::move(*made);
    SSL_CTX* ctx = tls.context.get();
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                   static_cast<unsigned int>(kSessionContext.size()));
    // Suites and groups are configured in preference order, and the server's order decides.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(ctx, kDefaultCipherList) != 1) {
        tls.unusable = Error("tls: cannot set the default cipher suites: " + openSslErrorText());
        return tls;
    }

    Status noCertificate = useCertificates(ctx, tls.warnings);
    if (Status failed = setClientChecks(ctx, listen, tls.warnings)) tls.unusable = failed;

    TlsSettings settings;
    tls.invalidSettings = applyCustom(listen.Custom, settings);
    if (!tls.invalidSettings) tls.invalidSettings = applyToContext(ctx, settings, true);
    if (!tls.unusable) tls.unusable = noCertificate;
    settleChains(ctx);
    return tls;
}

}  // namespace

ClientAuth clientAuthMode(std::string_view clientAuth) {
    const std::string mode = toLower(clientAuth);
    if (mode == "request") return ClientAuth::Request;
    if (mode == "any") return ClientAuth::RequireAny;
    if (mode == "optional") return ClientAuth::VerifyIfGiven;
    if (mode == "required") return ClientAuth::RequireAndVerify;
    return ClientAuth::None;
}

bool pinsClients(const model::TCPListen& listen) { return listen.ClientVerify == "cert"; }

bool wantsClientCertificates(const model::TCPListen& listen) {
    return clientAuthMode(listen.ClientAuth) != ClientAuth::None || pinsClients(listen);
}

ServerTls buildServerContext(const model::TCPListen& listen) {
    std::vector<KeyPair> loaded;
    ServerTls tls = buildContext(listen, [&](SSL_CTX* ctx, std::vector<LoadWarning>& warnings) -> Status {
        loaded = loadKeyPairs(ctx, listen.Certs, LoadWarning::Kind::ServerCertificate, warnings);
        if (loaded.empty()) return Error("tls: no server certificate could be loaded");
        return std::nullopt;
    });
    if (tls.unusable || tls.invalidSettings) return tls;

    std::vector<X509*> leaves;
    for (const KeyPair& pair : loaded) leaves.push_back(pair.chain.front().get());
    const ContextPlan plan = planContexts(leaves);
    if (plan.extra.empty()) return tls;
    std::vector<SslCtxPtr> extra;
    for (const std::vector<size_t>& pairs : plan.extra) {
        ServerTls more = buildContext(listen, [&](SSL_CTX* ctx, std::vector<LoadWarning>&) -> Status {
            for (size_t i : pairs)
                if (Status refused = useKeyPair(ctx, loaded[i])) return refused;
            return std::nullopt;
        });
        if (more.unusable) {
            tls.unusable = more.unusable;
            return tls;
        }
        tls.named.push_back(more.context.get());
        extra.push_back(std::move(more.context));
    }
    std::vector<NamedContext> named;
    for (size_t i = 0; i < leaves.size(); ++i)
        named.push_back({leaves[i], plan.serve[i] ? extra[*plan.serve[i]].get() : nullptr});
    tls.unusable = chooseByServerName(tls.context.get(), named);
    return tls;
}

Status shareSessionTickets(SSL_CTX* from, SSL_CTX* to) {
    // Name, HMAC key and AES key, as the library keeps them.
    unsigned char keys[80];
    if (SSL_CTX_get_tlsext_ticket_keys(from, keys, sizeof keys) != 1 ||
        SSL_CTX_set_tlsext_ticket_keys(to, keys, sizeof keys) != 1) {
        OPENSSL_cleanse(keys, sizeof keys);
        return Error("tls: cannot share the session ticket keys: " + openSslErrorText());
    }
    OPENSSL_cleanse(keys, sizeof keys);
    return std::nullopt;
}

}  // namespace vq::tls
