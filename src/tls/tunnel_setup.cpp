// A tunnel's TLS as its task prepares it at start.
#include "tls/tunnel_setup.hpp"

#include <memory>

#include "tls/client_sessions.hpp"
#include "tls/server_context.hpp"
#include "tls/session_cache.hpp"

namespace vq {
namespace {

// Sessions a listener keeps for resumption by id: a few hundred bytes each (a client certificate's size
// more where clients present one), so about a megabyte at most.
constexpr size_t kSessionsPerListener = 4096;

// Every context of a listener, in every loop, keeps its sessions in the one cache and issues and takes
// the tickets of `ticketsFrom` (the first loop's main context; null while that one is made).
Status shareSessions(const ServerTls& server, const std::shared_ptr<SessionCache>& sessions, SSL_CTX* ticketsFrom) {
    std::vector<SSL_CTX*> contexts{server.context.get()};
    contexts.insert(contexts.end(), server.named.begin(), server.named.end());
    if (!ticketsFrom) ticketsFrom = server.context.get();
    for (SSL_CTX* ctx : contexts) {
        if (Status failed = useSessionCache(ctx, sessions)) return failed;
        if (ctx != ticketsFrom)
            if (Status failed = shareSessionTickets(ticketsFrom, ctx)) return failed;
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

Outcome<Status> prepareTls(TunnelShared& shared, const std::vector<LibraryContext>& libraries) {
    constexpr int kInvalidSettings = 2;
    Outcome<Status> out;
    const Tunnel& tunnel = shared.tunnel;
    if (tunnel.Connect.ConnectTLS) {
        if (Status invalid = checkConnectSettings(tunnel.Connect)) {
            out.fail(kInvalidSettings, "Tunnel %s connect settings is invalid.", {tunnel.Name()}, invalid);
            return out;
        }
        // The loops' contexts resume with one store of the backend's sessions, whichever loop dials.
        auto resumable = std::make_shared<ClientSessions>();
        for (LibraryContext lib : libraries) {
            ClientTls client = buildClientContext(tunnel.Connect, lib);
            if (client.context && !client.unusable)
                client.unusable = keepClientSessions(client.context.get(), resumable);
            shared.client.push_back(std::move(client));
        }
    }
    const TCPListen& listen = tunnel.Listen;
    if (!listen.Certs || listen.Certs->empty()) {
        // Plain TCP has no way to ask for a client certificate: such a tunnel would let every client in.
        if (wantsClientCertificates(listen))
            out.value = Error("client authentication needs server certificates, and the listening side has none");
        return out;
    }
    // Every library context gives the same results; the first one's are the ones shown. The loops'
    // contexts keep their sessions in one cache, so that a client resumes whichever loop serves it.
    auto sessions = std::make_shared<SessionCache>(kSessionsPerListener);
    for (LibraryContext lib : libraries) {
        ServerTls server = buildServerContext(listen, lib);
        if (shared.server.empty()) {
            out.warnings = loadReports(server.warnings, tunnel.Name());
            if (server.invalidSettings) {
                out.fail(kInvalidSettings, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                         server.invalidSettings);
                return out;
            }
        }
        if (!server.unusable)
            server.unusable =
                shareSessions(server, sessions, shared.server.empty() ? nullptr : shared.server.front().get());
        if (server.unusable) {
            shared.server.clear();
            out.value = server.unusable;
            return out;
        }
        shared.server.push_back(std::move(server.context));
    }
    return out;
}

}  // namespace vq
