// The TLS sessions a tunnel's backend side resumes: the newest few its backend gave, shared by the
// tunnel's event loops, so that a dial resumes instead of paying for a full handshake.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslFree<SSL_SESSION_free>>;

// A tunnel offers its backend one server name, so its sessions are all for that server. Dials at once each
// offer one the others have not: a backend that lets a ticket resume once (one that takes early data,
// against replays) refuses the second of two dials that offer the same one, which then pays for a full
// handshake. With none left unoffered a dial offers the newest again, since most backends take a ticket
// more than once and some give no new one after a resumption. Each session a backend gives (a TLS 1.3
// ticket, of which a handshake may bring several, or a TLS 1.2 session at its end) comes first; past the
// bound the oldest goes. Safe from any thread.
class ClientSessions {
public:
    // The session a dial offers, a reference of the caller's; null when there is none.
    SslSessionPtr take();
    // Takes a reference of its own.
    void keep(SSL_SESSION* session);
    // Drops `session`, if still kept, and every session kept before it: a backend that refused one has
    // most likely forgotten the older ones too (it restarted, or changed its ticket key), while a newer
    // one came from a handshake since.
    void forget(const SSL_SESSION* session);

    // Enough for a burst of dials on every loop of a small machine, at about a kilobyte a session.
    static constexpr size_t kKept = 8;

private:
    struct Kept {
        SslSessionPtr session;
        bool offered = false;
    };
    std::mutex mu_;
    std::vector<Kept> kept_;  // the newest first
};

// Makes the client context give the sessions of its verified handshakes to `sessions` (the context holds
// a share of them for as long as it lives). A context whose settings turned session tickets off keeps
// resumption off.
Status keepClientSessions(SSL_CTX* ctx, std::shared_ptr<ClientSessions> sessions);

// Before the handshake of a client made on such a context: offers the session its store gives.
void offerSession(SSL* ssl);

// After the handshake, whatever its result: a session the backend did not resume with (it refused it, or
// the handshake failed) is not offered again.
void settleSession(SSL* ssl, bool handshakeDone);

}  // namespace vq::tls
