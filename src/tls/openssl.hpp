// Owning handles for OpenSSL objects, the error queue as text, and the seams where library versions differ.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// OpenSSL 3 moved algorithms into providers and tightened defaults; LibreSSL, which reports itself as an
// older OpenSSL, has neither. Code that only OpenSSL 3 needs is written under this one condition.
#if OPENSSL_VERSION_NUMBER >= 0x30000000L && !defined(LIBRESSL_VERSION_NUMBER)
#define VQ_OPENSSL3 1
#else
#define VQ_OPENSSL3 0
#endif

namespace vq::tls {

template <auto FreeFn>
struct OpenSslFree {
    template <class T>
    void operator()(T* p) const {
        FreeFn(p);
    }
};

struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Empties this thread's OpenSSL error queue into one text, the entries joined by "; " (oldest first).
// Empty when the queue held nothing.
std::string openSslErrorText();

// Makes the legacy DES-CBC cipher usable. OpenSSL 3 keeps it in the "legacy" provider, which is loaded
// (with the default provider, which an explicit load would otherwise displace) on the first call, once per
// process; elsewhere DES is built in. False when the provider cannot be loaded.
bool enableLegacyCiphers();

// One DER-encoded X.509 certificate, nothing after it; null when it does not parse.
X509Ptr parseCertificate(std::string_view der);

}  // namespace vq::tls
