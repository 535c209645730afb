// The TLS client settings of a tunnel's backend side: the check of its custom string when the tunnel
// starts, and the context and per-connection settings its dials use.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "model/records.hpp"
#include "tls/context_loading.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// The backend side's custom string applied to scratch settings and a scratch context, as the tunnel's
// start checks it; a string that passes cannot fail when a connection applies it again.
Status checkConnectSettings(const model::TCPConnect& connect);

// A backend side's context. Building it for every connection would give the same context and the same
// warnings each time, so a tunnel builds it once and every connection shows its warnings again.
struct ClientTls {
    SslCtxPtr context;                  // null when the library could not make one (then `unusable` says why)
    std::vector<LoadWarning> warnings;  // in the order building it met them
    Status unusable;
};

// The context from the backend side: every pair of `certs` that loads (warned by position otherwise);
// verification of the server off with `server-verify` exactly "skip"; otherwise the root CA pool from
// `ca_pem` when `ca` has entries (else the system's trusted certificates), and the pin check over `ca_pem`
// on top of verification with "cert"; then the custom settings, whose failure warns and keeps what was
// set before the failing item.
ClientTls buildClientContext(const model::TCPConnect& connect);

// The name the backend's certificate is checked against: `server-name`, else the address as written.
std::string serverNameOf(const model::TCPConnect& connect);

// One connection's TLS client on the context: the server name offered to the server (host names only:
// an IP address is not sent) and, unless verification is skipped, required of its certificate (a DNS
// name, or for an IP address an IP entry).
Result<SslPtr> newClientSsl(const ClientTls& tls, const model::TCPConnect& connect);

}  // namespace vq::tls
