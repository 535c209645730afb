// A tunnel's TLS as its task prepares it at start.
#include "tls/tunnel_setup.hpp"

#include <memory>

#include "base/format.hpp"
#include "tls/client_sessions.hpp"
#include "tls/server_context.hpp"
#include "tls/session_cache.hpp"

namespace vq::tls {
namespace {

// Sessions a listener keeps for resumption by id: a few hundred bytes each (a client certificate's size
// more where clients present one), so about a megabyte at most.
constexpr size_t kSessionsPerListener = 4096;

// Every context of a listener keeps its sessions in the one cache and issues and takes the tickets of
// the main context, so that a session resumes whichever context a server name moves its handshake to.
Status shareSessions(const ServerTls& server) {
    auto sessions = std::make_shared<SessionCache>(kSessionsPerListener);
    std::vector<SSL_CTX*> contexts{server.context.get()};
    contexts.insert(contexts.end(), server.named.begin(), server.named.end());
    for (SSL_CTX* ctx : contexts) {
        if (Status failed = useSessionCache(ctx, sessions)) return failed;
        if (ctx != server.context.get())
            if (Status failed = shareSessionTickets(server.context.get(), ctx)) return failed;
    }
    return std::nullopt;
}

Report loadReport(const LoadWarning& w, const std::string& tunnelName) {
    switch (w.kind) {
        case LoadWarning::Kind::ServerCertificate:
            return Report::warning("Failed to load server certificate: %s.", {w.name}, w.cause);
        case LoadWarning::Kind::ClientCertificate:
            return Report::warning("Failed to load client certificate and private key: %s - %d.",
                                   {tunnelName, w.position}, w.cause);
        case LoadWarning::Kind::CaCertificate:
            return Report::warning("Falied to load CA certificate file: %s.", {w.name});
        case LoadWarning::Kind::ConnectSettings:
            break;
    }
    return Report::warning("Tunnel %s connect settings is invalid.", {tunnelName}, w.cause);
}

}  // namespace

std::vector<Report> loadReports(const std::vector<LoadWarning>& warnings, const std::string& tunnelName) {
    std::vector<Report> reports;
    for (const LoadWarning& w : warnings) reports.push_back(loadReport(w, tunnelName));
    return reports;
}

Outcome<Status> prepareTls(TunnelShared& shared) {
    constexpr int kInvalidSettings = 2;
    Outcome<Status> out;
    const model::Tunnel& tunnel = shared.tunnel;
    shared.backendProxyVersion = tunnel.Connect.proxyVersion();
    if (shared.backendProxyVersion < 0) {
        out.fail(kInvalidSettings, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                 Error(Format("Invalid proxy-protocol setting: %q", {tunnel.Connect.ProxyProtocol})));
        return out;
    }
    if (tunnel.Connect.ConnectTLS) {
        if (Status invalid = checkConnectSettings(tunnel.Connect)) {
            out.fail(kInvalidSettings, "Tunnel %s connect settings is invalid.", {tunnel.Name()}, invalid);
            return out;
        }
        shared.client = buildClientContext(tunnel.Connect);
        // The loops' dials resume with one store of the backend's sessions, whichever loop dials.
        if (shared.client->context && !shared.client->unusable)
            shared.client->unusable =
                keepClientSessions(shared.client->context.get(), std::make_shared<ClientSessions>());
    }
    const model::TCPListen& listen = tunnel.Listen;
    if (!listen.Certs || listen.Certs->empty()) {
        // Plain TCP has no way to ask for a client certificate: such a tunnel would let every client in.
        if (wantsClientCertificates(listen))
            out.value = Error("client authentication needs server certificates, and the listening side has none");
        return out;
    }
    ServerTls server = buildServerContext(listen);
    out.warnings = loadReports(server.warnings, tunnel.Name());
    if (server.invalidSettings) {
        out.fail(kInvalidSettings, "Tunnel %s listen settings is invalid.", {tunnel.Name()}, server.invalidSettings);
        return out;
    }
    if (!server.unusable) server.unusable = shareSessions(server);
    if (server.unusable)
        out.value = server.unusable;
    else
        shared.server = std::move(server.context);
    return out;
}

}  // namespace vq::tls
