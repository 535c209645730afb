// The TLS sessions a tunnel's backend side resumes.
#include "tls/client_sessions.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>

#include "tls/context_share.hpp"

namespace vq::tls {

SslSessionPtr ClientSessions::take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return nullptr;
    auto fresh = std::find_if(kept_.begin(), kept_.end(), [](const Kept& k) { return !k.offered; });
    Kept& chosen = fresh != kept_.end() ? *fresh : kept_.front();
    chosen.offered = true;
    SSL_SESSION_up_ref(chosen.session.get());
    return SslSessionPtr(chosen.session.get());
}

void ClientSessions::keep(SSL_SESSION* session) {
    SSL_SESSION_up_ref(session);
    Kept added{SslSessionPtr(session)};
    Kept dropped;
    std::lock_guard lock(mu_);
    kept_.insert(kept_.begin(), std::move(added));
    if (kept_.size() > kKept) {
        dropped = std::move(kept_.back());  // freed once the lock is released
        kept_.pop_back();
    }
}

void ClientSessions::forget(const SSL_SESSION* session) {
    std::vector<Kept> dropped;
    std::lock_guard lock(mu_);
    auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.session.get() == session; });
    dropped.assign(std::make_move_iterator(found), std::make_move_iterator(kept_.end()));
    kept_.erase(found, kept_.end());
}

namespace {

ClientSessions* sessionsOf(const SSL* ssl) { return ContextShare<ClientSessions>::of(SSL_get_SSL_CTX(ssl)); }

// The session a connection offered, its own reference, until the handshake settles it.
void freeOffered(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    SSL_SESSION_free(static_cast<SSL_SESSION*>(ptr));
}

int offeredIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeOffered);
    return index;
}

int sessionArrived(SSL* ssl, SSL_SESSION* session) {
    // A session stands for the server the handshake checked; without a passed check it stands for nobody.
    const bool verifies = (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
    if (ClientSessions* sessions = sessionsOf(ssl); sessions && (!verifies || SSL_get_verify_result(ssl) == X509_V_OK))
        sessions->keep(session);
    return 0;  // the library keeps its own reference
}

}  // namespace

Status keepClientSessions(SSL_CTX* ctx, std::shared_ptr<ClientSessions> sessions) {
    if (offeredIndex() < 0) return Error("tls: cannot keep the backend's sessions: " + openSslErrorText());
    if ((SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET) != 0) return std::nullopt;
    if (Status failed = ContextShare<ClientSessions>::give(ctx, std::move(sessions), "backend's sessions"))
        return failed;
    // Sessions live in the one store of the tunnel, never in the context's own.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, sessionArrived);
    return std::nullopt;
}

void offerSession(SSL* ssl) {
    ClientSessions* sessions = sessionsOf(ssl);
    if (!sessions) return;
    SslSessionPtr session = sessions->take();
    if (!session || SSL_set_session(ssl, session.get()) != 1) {
        ERR_clear_error();
        return;
    }
    if (SSL_set_ex_data(ssl, offeredIndex(), session.get()) == 1) session.release();
}

void settleSession(SSL* ssl, bool handshakeDone) {
    auto* offered = static_cast<SSL_SESSION*>(SSL_get_ex_data(ssl, offeredIndex()));
    if (!offered) return;
    if (!handshakeDone || SSL_session_reused(ssl) != 1)
        if (ClientSessions* sessions = sessionsOf(ssl)) sessions->forget(offered);
    SSL_set_ex_data(ssl, offeredIndex(), nullptr);
    SSL_SESSION_free(offered);
}

}  // namespace vq::tls
