// The TLS server settings of a tunnel's listening side, built once when the tunnel starts and shared by
// the handshakes of all its connections.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/records.hpp"
#include "tls/context_loading.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// The client-authentication modes, chosen by the lower-cased `client-auth`.
enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// "no", "request", "any", "optional", "required" after lower-casing (no trimming); anything else is None.
ClientAuth clientAuthMode(std::string_view clientAuth);

// `client-verify` turns the pin check on only when it is exactly "cert".
bool pinsClients(const model::TCPListen& listen);

// Whether the side asks for client certificates or pins them, which only a TLS listener can do.
bool wantsClientCertificates(const model::TCPListen& listen);

struct ServerTls {
    SslCtxPtr context;                  // the one every handshake starts with
    std::vector<SSL_CTX*> named;        // those it may move to by the client's server name, kept by `context`
    std::vector<LoadWarning> warnings;  // what did not load, in order
    Status invalidSettings;             // the side's custom string, as the parser or the library refused it
    Status unusable;                    // why no listener can serve with this context (no certificate left)
};

// Builds the context from the listening side: every pair of `certs` that loads, the client-
// authentication mode, the client CA pool from `ca_pem` when it has items, the pin check over `ca_pem`
// when `client-verify` is "cert", and the custom settings. A pin check needs a client certificate to
// look at, so it makes the server ask for one even in mode None, and fail a client that sends none.
// A client that names a server is served by the first pair whose certificate is for that name, or by
// a pair of another key type with the very same names where the library finds that one suits the client
// better (a client that can use none of them fails its handshake: another name's certificate is no
// answer); a client that names none, or a name no pair is for, by the first pair of a key type that
// suits it. A context holds one pair per key type, so further contexts of the same settings are made,
// only for the names that the first pair of each type cannot serve together.
ServerTls buildServerContext(const model::TCPListen& listen);

// Makes `to` issue and accept the session tickets `from` does, so that a client resumes its session
// whichever of a listener's contexts serves it.
Status shareSessionTickets(SSL_CTX* from, SSL_CTX* to);

}  // namespace vq::tls
