// The TLS client settings of a tunnel's backend side.
#include "tls/client_context.hpp"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "tls/client_sessions.hpp"
#include "tls/custom.hpp"
#include "tls/peer_check.hpp"

namespace vq::tls {
namespace {

bool skipsVerification(const model::TCPConnect& connect) { return connect.ServerVerify == "skip"; }

bool isIpAddress(const std::string& name) {
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

Status applyConnectCustom(SSL_CTX* ctx, const model::TCPConnect& connect) {
    TlsSettings settings;
    Status parsed = applyCustom(connect.Custom, settings);
    Status applied = applyToContext(ctx, settings, false);
    return parsed ? parsed : applied;
}

Status setServerChecks(SSL_CTX* ctx, const model::TCPConnect& connect, std::vector<LoadWarning>& warnings) {
    if (skipsVerification(connect)) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return std::nullopt;
    }
    if (connect.CACerts && !connect.CACerts->empty()) {
        X509StorePtr pool = makeCaPool(connect.CADatas, warnings);
        if (!pool) return Error("tls: cannot make the root CA pool: " + openSslErrorText());
        SSL_CTX_set_cert_store(ctx, pool.release());
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return Error("tls: cannot use the system's trusted certificates: " + openSslErrorText());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    PeerCheck check{.verifyChain = true, .failureText = "Failed to verify server certificate"};
    if (connect.ServerVerify == "cert") check.pinned = pinnedTexts(connect.CADatas);
    return installPeerCheck(ctx, std::move(check));
}

}  // namespace

Status checkConnectSettings(const model::TCPConnect& connect) {
    TlsSettings settings;
    if (Status err = applyCustom(connect.Custom, settings)) return err;
    Result<SslCtxPtr> scratch = newTunnelContext(false);
    if (!scratch) return scratch.status();
    return applyToContext(scratch->get(), settings, false);
}

ClientTls buildClientContext(const model::TCPConnect& connect) {
    ClientTls tls;
    Result<SslCtxPtr> made = newTunnelContext(false);
    if (!made) {
        tls.unusable = made.status();
        return tls;
    }
    tls.context = std::move(*made);
    SSL_CTX* ctx = tls.context.get();
    loadKeyPairs(ctx, connect.Certs, LoadWarning::Kind::ClientCertificate, tls.warnings);
    tls.unusable = setServerChecks(ctx, connect, tls.warnings);
    if (Status invalid = applyConnectCustom(ctx, connect))
        tls.warnings.push_back({LoadWarning::Kind::ConnectSettings, {}, 0, invalid});
    settleChains(ctx);
    return tls;
}

std::string serverNameOf(const model::TCPConnect& connect) {
    return connect.ServerName.empty() ? connect.Addr : connect.ServerName;
}

Result<SslPtr> newClientSsl(const ClientTls& tls, const model::TCPConnect& connect) {
    if (tls.unusable) return *tls.unusable;
    SslPtr ssl(SSL_new(tls.context.get()));
    if (!ssl) return Error("tls: cannot start a connection: " + openSslErrorText());
    SSL_set_connect_state(ssl.get());
    const std::string name = serverNameOf(connect);
    const bool ip = isIpAddress(name);
    if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
        return Error("tls: cannot offer the server name \"" + name + "\": " + openSslErrorText());
    offerSession(ssl.get());
    if (skipsVerification(connect)) return ssl;
    // Without a name any certificate the roots vouch for would pass.
    if (name.empty()) return Error("tls: no server name to verify the server's certificate against");
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return Error("tls: cannot check the server name \"" + name + "\": " + openSslErrorText());
    return ssl;
}

}  // namespace vq::tls
