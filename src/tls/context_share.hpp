// A share of an object of ours that an OpenSSL context holds for as long as it lives, for the library's
// callbacks on that context to find.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// One slot of the context's extra data per type T: the share, when given, or null.
template <class T>
class ContextShare {
public:
    static T* of(const SSL_CTX* ctx) {
        auto* share = static_cast<std::shared_ptr<T>*>(SSL_CTX_get_ex_data(ctx, index()));
        return share ? share->get() : nullptr;
    }
    // Replaces the share the context held, if any. `what` names the object in the error.
    static Status give(SSL_CTX* ctx, std::shared_ptr<T> object, const std::string& what) {
        const int slot = index();
        if (slot < 0 || !object) return Error("tls: cannot share the " + what + ": " + openSslErrorText());
        auto* share = new std::shared_ptr<T>(std::move(object));
        auto* previous = static_cast<std::shared_ptr<T>*>(SSL_CTX_get_ex_data(ctx, slot));
        if (SSL_CTX_set_ex_data(ctx, slot, share) != 1) {
            delete share;
            return Error("tls: cannot share the " + what + ": " + openSslErrorText());
        }
        delete previous;
        return std::nullopt;
    }

private:
    static void release(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<T>*>(ptr);
    }
    static int index() {
        static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, release);
        return slot;
    }
};

}  // namespace vq::tls
