// The OpenSSL error queue as text and the provider seam of OpenSSL 3.
#include "tls/openssl.hpp"

#include <openssl/err.h>

#include <mutex>

#if VQ_OPENSSL3
#include <openssl/provider.h>
#endif

namespace vq::tls {

std::string openSslErrorText() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

bool enableLegacyCiphers() {
#if VQ_OPENSSL3
    static std::once_flag once;
    static bool loaded = false;
    // The providers stay loaded until the process ends: every later DES decryption needs them. Kept
    // here, they stay reachable, which tells a leak checker that they are held on purpose.
    static OSSL_PROVIDER* legacy = nullptr;
    static OSSL_PROVIDER* standard = nullptr;
    std::call_once(once, [] {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        standard = OSSL_PROVIDER_load(nullptr, "default");
        loaded = legacy != nullptr && standard != nullptr;
        ERR_clear_error();
    });
    return loaded;
#else
    return true;
#endif
}

X509Ptr parseCertificate(std::string_view der) {
    if (der.empty()) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    ERR_clear_error();
    return cert;
}

}  // namespace vq::tls
