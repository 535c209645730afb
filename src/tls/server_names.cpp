// A listener's certificates chosen by the server name a client asks for.
#include "tls/server_names.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace vq::tls {
namespace {

// What decides the server names a certificate is for: certificates of equal names are for the same ones,
// whichever rule the library applies to them.
struct Names {
    std::string altNames;                  // the subjectAltName extension as encoded; empty without one
    std::vector<std::string> commonNames;  // the subject's common names, in order
    bool operator==(const Names&) const = default;
};

std::string textOf(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

Names namesOf(X509* cert) {
    Names names;
    const int at = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    if (X509_EXTENSION* ext = at < 0 ? nullptr : X509_get_ext(cert, at))
        names.altNames = textOf(X509_EXTENSION_get_data(ext));
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;)
        names.commonNames.push_back(textOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    return names;
}

// A context has one place for each key type the library knows; EC keys of every curve share one.
int keyType(X509* leaf) { return EVP_PKEY_base_id(X509_get0_pubkey(leaf)); }

std::vector<size_t> firstOfEachType(const std::vector<X509*>& leaves, const std::vector<size_t>& among) {
    std::vector<size_t> first;
    std::vector<int> types;
    for (size_t i : among) {
        const int type = keyType(leaves[i]);
        if (std::find(types.begin(), types.end(), type) != types.end()) continue;
        types.push_back(type);
        first.push_back(i);
    }
    return first;
}

struct Choice {
    X509Ptr leaf;
    SslCtxPtr context;  // null: the main context
};
using Choices = std::vector<Choice>;

void freeChoices(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Choices*>(ptr); }

int choicesIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeChoices);
    return index;
}

// Called once the client's hello is read, before anything is chosen from the context.
int chooseContext(SSL* ssl, int*, void* arg) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name) return SSL_TLSEXT_ERR_NOACK;
    for (const Choice& choice : *static_cast<const Choices*>(arg)) {
        if (!isFor(choice.leaf.get(), name)) continue;
        if (choice.context && !SSL_set_SSL_CTX(ssl, choice.context.get())) return SSL_TLSEXT_ERR_ALERT_FATAL;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool isFor(X509* cert, std::string_view serverName) {
    return X509_check_host(cert, serverName.data(), serverName.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) ==
           1;
}

ContextPlan planContexts(const std::vector<X509*>& leaves) {
    ContextPlan plan;
    std::vector<size_t> all(leaves.size());
    std::iota(all.begin(), all.end(), size_t{0});
    plan.main = firstOfEachType(leaves, all);
    plan.serve.resize(leaves.size());
    std::vector<Names> names;
    for (X509* leaf : leaves) names.push_back(namesOf(leaf));
    std::vector<bool> grouped(leaves.size(), false);
    for (size_t i = 0; i < leaves.size(); ++i) {
        if (grouped[i]) continue;
        std::vector<size_t> group;
        for (size_t j = i; j < leaves.size(); ++j) {
            if (names[j] != names[i]) continue;
            group.push_back(j);
            grouped[j] = true;
        }
        std::vector<size_t> pairs = firstOfEachType(leaves, group);
        if (pairs == plan.main) continue;
        for (size_t j : group) plan.serve[j] = plan.extra.size();
        plan.extra.push_back(std::move(pairs));
    }
    return plan;
}

Status chooseByServerName(SSL_CTX* main, const std::vector<NamedContext>& named) {
    const int index = choicesIndex();
    if (index < 0) return Error("tls: cannot choose certificates by server name: " + openSslErrorText());
    auto* choices = new Choices;
    for (const NamedContext& n : named) {
        X509_up_ref(n.leaf);
        if (n.context) SSL_CTX_up_ref(n.context);
        choices->push_back({X509Ptr(n.leaf), SslCtxPtr(n.context)});
    }
    auto* previous = static_cast<Choices*>(SSL_CTX_get_ex_data(main, index));
    if (SSL_CTX_set_ex_data(main, index, choices) != 1) {
        delete choices;
        return Error("tls: cannot choose certificates by server name: " + openSslErrorText());
    }
    delete previous;
    SSL_CTX_set_tlsext_servername_callback(main, chooseContext);
    SSL_CTX_set_tlsext_servername_arg(main, choices);
    return std::nullopt;
}

}  // namespace vq::tls
