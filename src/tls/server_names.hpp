// A listener's certificates chosen by the server name a client asks for. A context holds one certificate
// per key type, and a handshake changes its certificates only by moving to another context (the client
// checks, the protocols and the session settings go with it), so the pairs that a name needs of their
// own get a whole context of the same settings, and a handshake moves to it once the client has named
// its server.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// Whether the certificate is for the server name: one of its subject alternative DNS names matches, or,
// when it has none, its common name; a wildcard stands for one whole leftmost label, never part of one.
bool isFor(X509* cert, std::string_view serverName);

// Which pairs each context of a listener holds, the pairs given by their leaves in the order of `certs`.
// The main context holds the first pair of each key type: it serves a client that names no server, or
// one no pair is for. The pairs of equal names (subject alternative names and common names) form a
// group, and a client that names a server of the group is served by the first pair of each key type in
// it: by the main context when that holds the same pairs, else by a further context of their own.
struct ContextPlan {
    std::vector<size_t> main;                  // the pairs of the main context
    std::vector<std::vector<size_t>> extra;    // the pairs of each further context
    std::vector<std::optional<size_t>> serve;  // for each pair, the further context of its group, if any
};
ContextPlan planContexts(const std::vector<X509*>& leaves);

// A pair's leaf and the context that serves a client naming one of its names; null for the main one.
struct NamedContext {
    X509* leaf;
    SSL_CTX* context;
};

// Makes each handshake of `main` move to the context of the first of `named`, in order, whose leaf is
// for the server name the client asks for; with no name, or one no leaf is for, it stays. `main` keeps
// its own reference to every leaf and context for as long as it lives.
Status chooseByServerName(SSL_CTX* main, const std::vector<NamedContext>& named);

}  // namespace vq::tls
