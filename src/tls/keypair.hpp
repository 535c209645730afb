// Certificate-and-key pairs from PEM text, legacy-encrypted keys included, and their loading into a context.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// A certificate chain with its private key, ready for a TLS context.
struct KeyPair {
    std::vector<X509Ptr> chain;  // in the order of the certificate text; the first is the leaf
    PKeyPtr key;                 // matches the leaf's public key
};

// Pairs the certificate text with the key text. Only the first PEM block of the key text counts; when it
// has a "DEK-Info" header it is decrypted with the pass phrase first (a wrong pass phrase usually gives
// kIncorrectPassword). Every "CERTIFICATE" block of the certificate text joins the chain; the key block is
// read as PKCS #1, PKCS #8 or SEC 1 and must match the leaf.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase);

// Makes the pair the context's certificate (for its key type), with the rest of the chain and the key.
Status useKeyPair(SSL_CTX* ctx, const KeyPair& pair);

}  // namespace vq::tls
