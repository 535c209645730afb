// Loading one side's credentials into a context: its certificate-and-key pairs and its CA pool, with a
// warning for every piece that did not load.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "model/records.hpp"
#include "tls/keypair.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// Something a context builder went past: the tunnel shows it as a warning, in the order met.
struct LoadWarning {
    enum class Kind {
        ServerCertificate,  // a listening side's pair: `name` is its `cert`
        ClientCertificate,  // a backend side's pair: `position` is its place in `certs`, from 0
        CaCertificate,      // a `ca_pem` item that holds no certificate: `name` is its `cert`
        ConnectSettings,    // the backend side's custom string
    };
    Kind kind;
    std::string name;
    size_t position = 0;
    Status cause;  // the error's text shown after the message; absent for CaCertificate
    bool operator==(const LoadWarning&) const = default;
};

// A new context for one side of a tunnel, shared by all its connections on every loop, in release-buffers mode:
// an idle connection gives its record buffers back.
Result<SslCtxPtr> newTunnelContext(bool server);

// Pairs each entry of `certs` with its key and makes it a certificate of the context, which keeps the
// first pair of each key type; a pair that fails is left out with a warning of the given kind. Returns
// the pairs the context took, in list order.
std::vector<KeyPair> loadKeyPairs(SSL_CTX* ctx, const model::List<model::CertKeyPair>& certs, LoadWarning::Kind kind,
                                  std::vector<LoadWarning>& warnings);

// Fixes the chain each of the context's pairs sends, once the context is complete (its trust store and
// security level final). A pair given without a chain has the library build one from the trust store at
// every handshake, which costs a chain search each time for the same answer; the chain built here the
// same way from the same store is sent instead. Where the library cannot step through its pairs, they
// are left to that search.
void settleChains(SSL_CTX* ctx);

// A store of every certificate of the items' PEM text, with a warning for each item that adds none; the
// store is made even when it ends up empty. Every certificate in it is a trust anchor, root or not.
X509StorePtr makeCaPool(const model::List<model::CertItem>& items, std::vector<LoadWarning>& warnings);

// The pinned texts of a side: the PEM text of every `ca_pem` item, in order.
std::vector<std::string> pinnedTexts(const model::List<model::CertItem>& items);

}  // namespace vq::tls
