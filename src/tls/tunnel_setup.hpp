// A tunnel's TLS as its task prepares it at start: the check of the backend side's custom settings, the
// contexts both sides share among their connections, and the warnings of what did not load.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "base/result.hpp"
#include "model/records.hpp"
#include "tls/client_context.hpp"
#include "tls/context_loading.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// What every connection of a tunnel reads and nothing changes once the tunnel runs. Each side's TLS is
// one context that the connections of every loop share: the library allows that once a context is
// built, and a listener of many certificate pairs then loads each of them once.
struct TunnelShared {
    model::Tunnel tunnel;
    SslCtxPtr server;                 // the listening side's TLS, when it has certificates
    std::optional<ClientTls> client;  // the backend side's TLS, when `tls` is set
    int backendProxyVersion = 0;      // the PROXY protocol header the backend gets: 1, 2, or 0 for none
};

// Prepares the tunnel's TLS, in this order: a backend side's `proxy-protocol` that names no header
// version aborts with status 2 ("Tunnel %s connect settings is invalid."); with `tls` set, the backend
// side's custom string is checked (an invalid one aborts with status 2, "Tunnel %s connect settings is
// invalid.") and its context built; with certificates on the listening side, its context is built, what
// did not load is warned, and an invalid custom string aborts with status 2 ("Tunnel %s listen settings
// is invalid."). The value is a start failure: no server certificate loaded, or a side without
// certificates that asks for client certificates, which plain TCP cannot ask for.
Outcome<Status> prepareTls(TunnelShared& shared);

// What a context builder went past, as the tunnel's warnings.
std::vector<Report> loadReports(const std::vector<LoadWarning>& warnings, const std::string& tunnelName);

}  // namespace vq::tls
