// The check of the certificates a peer presents in a handshake: the library's chain verification when
// asked for, and the pin check over the presented certificates the handshake proved.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

struct PeerCheck {
    bool verifyChain = false;                        // the chain must pass the library's verification
    std::optional<std::vector<std::string>> pinned;  // present: the pin check runs over these PEM texts
    std::string failureText;                         // the pin check's error text
};

// Makes the check the context's certificate verification, which the library runs whenever the peer
// presents certificates (and only then: a side that must see one also needs the library's
// fail-if-no-certificate flag). The context keeps the check for as long as it lives.
Status installPeerCheck(SSL_CTX* ctx, PeerCheck check);

// The presented certificates, as DER in the order presented, that a handshake proves are the peer's:
// the leaf, whose key signs the handshake, and the presented certificates on the path of issuers from
// the leaf. After chain verification the path is the chain the verifier built; without it, the presented
// certificates whose keys signed the leaf, or the certificate that one signed, and so on. Anyone can
// append a certificate they do not hold the key of; such a certificate is not on the path.
std::vector<std::string> provenCertificates(X509_STORE_CTX* store, bool chainVerified);

// Why the peer's certificates were refused in a failed handshake; empty when they were not.
std::string peerCheckFailure(const SSL* ssl);

// Whether the check that the session's context installed proved the peer's certificate: it verified
// the chain or matched a pin, and passed. A context that only asks for a certificate proves nothing.
bool peerCertificateChecked(const SSL* ssl);

}  // namespace vq::tls
