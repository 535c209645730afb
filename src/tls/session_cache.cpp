// A server-side TLS session cache that several contexts share.
#include "tls/session_cache.hpp"

#include <openssl/err.h>

#include "tls/context_share.hpp"

namespace vq::tls {

void SessionCache::touch(Entry& e) { byUse_.splice(byUse_.begin(), byUse_, e.age); }

void SessionCache::store(std::string id, std::string encoded) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mu_);
    if (auto found = sessions_.find(id); found != sessions_.end()) {
        found->second.encoded = std::move(encoded);
        touch(found->second);
        return;
    }
    if (sessions_.size() >= capacity_) {
        sessions_.erase(byUse_.back());
        byUse_.pop_back();
    }
    byUse_.push_front(id);
    sessions_.emplace(std::move(id), Entry{std::move(encoded), byUse_.begin()});
}

std::optional<std::string> SessionCache::find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    touch(found->second);
    return found->second.encoded;
}

void SessionCache::remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    byUse_.erase(found->second.age);
    sessions_.erase(found);
}

size_t SessionCache::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

namespace {

SessionCache& cacheOf(SSL_CTX* ctx) { return *ContextShare<SessionCache>::of(ctx); }

std::string idOf(const SSL_SESSION* session) {
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    return {reinterpret_cast<const char*>(id), length};
}

int storeSession(SSL* ssl, SSL_SESSION* session) {
#ifdef TLS1_3_VERSION
    // A TLS 1.3 session with tickets lives in its ticket, under an id no client ever asks for.
    if (SSL_version(ssl) == TLS1_3_VERSION && (SSL_get_options(ssl) & SSL_OP_NO_TICKET) == 0) return 0;
#endif
    const int length = i2d_SSL_SESSION(session, nullptr);
    if (length <= 0) return 0;
    std::string encoded(static_cast<size_t>(length), '\0');
    auto* into = reinterpret_cast<unsigned char*>(encoded.data());
    if (i2d_SSL_SESSION(session, &into) != length) return 0;
    cacheOf(SSL_get_SSL_CTX(ssl)).store(idOf(session), std::move(encoded));
    return 0;  // the library keeps its own reference
}

SSL_SESSION* findSession(SSL* ssl, const unsigned char* id, int length, int* copy) {
    *copy = 0;  // the session returned is a new object, the library's own
    std::optional<std::string> encoded =
        cacheOf(SSL_get_SSL_CTX(ssl)).find(std::string(reinterpret_cast<const char*>(id), static_cast<size_t>(length)));
    if (!encoded) return nullptr;
    const auto* from = reinterpret_cast<const unsigned char*>(encoded->data());
    SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &from, static_cast<long>(encoded->size()));
    ERR_clear_error();
    return session;
}

void removeSession(SSL_CTX* ctx, SSL_SESSION* session) { cacheOf(ctx).remove(idOf(session)); }

}  // namespace

Status useSessionCache(SSL_CTX* ctx, std::shared_ptr<SessionCache> cache) {
    if (Status failed = ContextShare<SessionCache>::give(ctx, std::move(cache), "session cache")) return failed;
    // Settings that closed resumption turned the server's cache off: it stays off.
    if (SSL_CTX_get_session_cache_mode(ctx) == SSL_SESS_CACHE_OFF) return std::nullopt;
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, storeSession);
    SSL_CTX_sess_set_get_cb(ctx, findSession);
    SSL_CTX_sess_set_remove_cb(ctx, removeSession);
    return std::nullopt;
}

}  // namespace vq::tls
