// The peer-certificate check: chain verification, then the pin check over the proven certificates.
#include "tls/peer_check.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string_view>

#include "tls/pin.hpp"

namespace vq::tls {
namespace {

// Returns an empty string when the library cannot encode the certificate. The first i2d_X509 call
// has no output and only measures.
std::string derOf(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    std::string der(static_cast<size_t>(len), '\0');
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and the
    // string's own data pointer stays put.
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
}

// Compares by content, not by address, since the verifier's chain may hold another object for the
// same certificate. A null list counts as empty.
bool contains(STACK_OF(X509) * certs, X509* cert) {
    for (int i = 0; certs && i < sk_X509_num(certs); ++i)
        if (X509_cmp(sk_X509_value(certs, i), cert) == 0) return true;
    return false;
}

// Whether `issuer` issued `cert` and its key made the signature.
bool signedBy(X509* cert, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    // X509_check_issued compares names and extensions without checking the signature, so
    // X509_verify must confirm that the issuer's key really made it.
    bool ok = X509_check_issued(issuer, cert) == X509_V_OK && key && X509_verify(cert, key) == 1;
    // A candidate that does not fit may leave errors queued, which would otherwise turn up in a
    // later openSslErrorText.
    ERR_clear_error();
    return ok;
}

// The leaf and the presented certificates that signed it, or the one that signed that, and so on.
std::vector<X509*> signaturePath(X509* leaf, STACK_OF(X509) * presented) {
    std::vector<X509*> path{leaf};
    for (X509* last = leaf;;) {
        X509* next = nullptr;
        for (int i = 0; presented && i < sk_X509_num(presented) && !next; ++i) {
            X509* candidate = sk_X509_value(presented, i);
            // Skipping what is already on the path ends the loop: a self-signed root signs itself
            // and would be found forever. List order does not matter: for leaf, B, A, where A
            // signed the leaf and B signed A, the path becomes leaf, A, B.
            if (std::find(path.begin(), path.end(), candidate) == path.end() && signedBy(last, candidate))
                next = candidate;
        }
        if (!next) return path;
        path.push_back(next);
        last = next;
    }
}

void freeCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PeerCheck*>(ptr); }

int checkIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeCheck);
    return index;
}

// Returns 1 to accept and 0 to refuse. Chain verification has to come first, because
// provenCertificates then reads the chain it built.
int runCheck(X509_STORE_CTX* store, void* arg) {
    const PeerCheck& check = *static_cast<const PeerCheck*>(arg);
    if (check.verifyChain && X509_verify_cert(store) != 1) return 0;
    if (!check.pinned) return 1;
    std::vector<std::string> proven = provenCertificates(store, check.verifyChain);
    // These views point into `proven` and the check's own texts, so both must outlive the
    // comparison.
    std::vector<std::string_view> presented(proven.begin(), proven.end());
    std::vector<std::string_view> pinned(check.pinned->begin(), check.pinned->end());
    if (verifyPinnedCerts(presented, pinned, check.failureText)) {
        // This code marks a pin failure, and peerCheckFailure answers it with failureText instead
        // of the library's wording.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

}  // namespace

std::vector<std::string> provenCertificates(X509_STORE_CTX* store, bool chainVerified) {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
    std::vector<std::string> proven;
    if (!leaf) return proven;
    STACK_OF(X509)* chain = chainVerified ? X509_STORE_CTX_get0_chain(store) : nullptr;
    std::vector<X509*> path = chainVerified ? std::vector<X509*>{} : signaturePath(leaf, presented);
    auto onPath = [&](X509* cert) {
        return cert == leaf ||
               (chainVerified ? contains(chain, cert) : std::find(path.begin(), path.end(), cert) != path.end());
    };
    // The library hands over the presented list with the leaf first; a list without it still counts it.
    if (!contains(presented, leaf)) proven.push_back(derOf(leaf));
    // Walking the presented list keeps the peer's order and leaves out a root that came only from
    // the trust store.
    for (int i = 0; presented && i < sk_X509_num(presented); ++i)
        if (X509* cert = sk_X509_value(presented, i); onPath(cert)) proven.push_back(derOf(cert));
    return proven;
}

Status installPeerCheck(SSL_CTX* ctx, PeerCheck check) {
    int index = checkIndex();
    if (index < 0) return Error("tls: cannot install the certificate check: " + openSslErrorText());
    auto* kept = new PeerCheck(std::move(check));
    // Storing a new pointer does not run freeCheck on the old one, so an earlier check is deleted
    // here.
    delete static_cast<PeerCheck*>(SSL_CTX_get_ex_data(ctx, index));
    SSL_CTX_set_ex_data(ctx, index, kept);
    SSL_CTX_set_cert_verify_callback(ctx, runCheck, kept);
    return std::nullopt;
}

namespace {

const PeerCheck* checkOf(const SSL* ssl) {
    int index = checkIndex();
    return index < 0 ? nullptr : static_cast<const PeerCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index));
}

}  // namespace

std::string peerCheckFailure(const SSL* ssl) {
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    if (result == X509_V_ERR_APPLICATION_VERIFICATION) {
        if (const PeerCheck* check = checkOf(ssl)) return check->failureText;
    }
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
}

bool peerCertificateChecked(const SSL* ssl) {
    const PeerCheck* check = checkOf(ssl);
    // With neither setting on, runCheck accepts whatever it is given, so the verify result alone
    // would prove nothing.
    return check && (check->verifyChain || check->pinned) && SSL_get_verify_result(ssl) == X509_V_OK;
}

}  // namespace vq::tls
