// The TLS sessions a tunnel's backend side resumes: the newest one its backend gave, shared by the
// tunnel's event loops, so that a dial resumes instead of paying for a full handshake.
#pragma once

#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslFree<SSL_SESSION_free>>;

// A tunnel offers its backend one server name, so one session is all it resumes with: each new one the
// backend issues (a TLS 1.3 ticket after the handshake, a TLS 1.2 session at its end) replaces the last,
// and many dials at once may offer the same one. Safe from any thread.
class ClientSessions {
public:
    // The session to offer, a reference of the caller's; null when there is none.
    SslSessionPtr current() const;
    // Takes a reference of its own.
    void keep(SSL_SESSION* session);
    // Drops `session` unless a newer one replaced it already.
    void forget(const SSL_SESSION* session);

private:
    mutable std::mutex mu_;
    SslSessionPtr session_;
};

// Makes the client context give the sessions of its verified handshakes to `sessions` (the context holds
// a share of them for as long as it lives). A context whose settings turned session tickets off keeps
// resumption off.
Status keepClientSessions(SSL_CTX* ctx, std::shared_ptr<ClientSessions> sessions);

// Before the handshake of a client made on such a context: offers the current session.
void offerSession(SSL* ssl);

// After the handshake, whatever its result: a session the backend did not resume with (it refused it, or
// the handshake failed) is not offered again.
void settleSession(SSL* ssl, bool handshakeDone);

}  // namespace vq::tls
