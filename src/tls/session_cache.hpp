// A server-side TLS session cache that several contexts share: the contexts of one listener, one per
// event loop, so that a client resumes its session by id whichever loop serves it.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// Sessions as the library encodes them, by session id, at most `capacity` of them: a new one pushes out
// the one used least recently. Safe from any thread.
class SessionCache {
public:
    explicit SessionCache(size_t capacity) : capacity_(capacity) {}
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    void store(std::string id, std::string encoded);
    // The encoded session, counted as used.
    std::optional<std::string> find(const std::string& id);
    void remove(const std::string& id);
    size_t size() const;

private:
    struct Entry {
        std::string encoded;
        std::list<std::string>::iterator age;  // its place in `byUse_`
    };
    void touch(Entry& e);

    const size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> sessions_;
    std::list<std::string> byUse_;  // ids, the one used last first
};

// Makes the server context keep its sessions in `cache` instead of a cache of its own; the context
// holds a share of the cache for as long as it lives. A context whose settings turned its cache off
// keeps it off.
Status useSessionCache(SSL_CTX* ctx, std::shared_ptr<SessionCache> cache);

}  // namespace vq::tls
