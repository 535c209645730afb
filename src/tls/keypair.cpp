// Certificate-and-key pairs: legacy decryption of the key's first block, then the pairing with the chain.
#include "tls/keypair.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "tls/pem.hpp"

namespace vq::tls {
namespace {

// PEM text for a certificate chain and its key becomes a KeyPair, which useKeyPair then loads into
// an OpenSSL context. X509KeyPair takes the first key block, decrypts it if it has a DEK-Info
// header, and encodes it as PEM again, so pairCertificateWithKey gets the same kind of input
// either way. That function collects the certificates, parses the key and checks it against the
// first certificate, which must therefore be the leaf. The chain keeps the order of the input.
bool isPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || endsWith(type, " PRIVATE KEY"); }

std::string joinTypes(const std::vector<std::string>& types) {
    std::string out;
    for (const std::string& t : types) out += (out.empty() ? "" : ", ") + t;
    return out;
}

enum class KeyForm { Pkcs1, Pkcs8, Sec1 };

// The key in one form, the structure spanning the whole content; null otherwise.
PKeyPtr parseKeyAs(KeyForm form, const std::string& der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = start + der.size();
    const long len = static_cast<long>(der.size());
    const unsigned char* p = start;
    PKeyPtr key;
    switch (form) {
        case KeyForm::Pkcs1:
            key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
            break;
        case KeyForm::Pkcs8:
            if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
                if (p == end) key.reset(EVP_PKCS82PKEY(info));
                PKCS8_PRIV_KEY_INFO_free(info);
            }
            break;
        case KeyForm::Sec1:
            key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
            break;
    }
    if (p != end) key.reset();
    return key;
}

// PKCS #1 (RSA), PKCS #8 or SEC 1 (EC), whatever the block's type says. The three structures differ in
// their second element, so no content is a key in two of them, and the form the type names is tried
// first: every failed attempt costs OpenSSL 3 a decoder set-up, most of the time a pair takes to load.
PKeyPtr parsePrivateKey(const std::string& der, std::string_view blockType) {
    KeyForm forms[] = {KeyForm::Pkcs1, KeyForm::Pkcs8, KeyForm::Sec1};
    auto named = blockType == "EC PRIVATE KEY" ? forms + 2 : blockType == "PRIVATE KEY" ? forms + 1 : forms;
    std::rotate(forms, named, named + 1);
    PKeyPtr key;
    for (KeyForm form : forms)
        if ((key = parseKeyAs(form, der))) break;
    ERR_clear_error();
    return key;
}

// The pairing proper: every CERTIFICATE block of the certificate text, the first private-key block of the
// key text, and the check that the key belongs to the leaf.
Result<KeyPair> pairCertificateWithKey(std::string_view certPem, std::string_view keyPem) {
    std::vector<std::string> certDer, skipped;
    PemReader certs(certPem);
    while (std::optional<PemBlock> block = certs.next()) {
        if (block->type == "CERTIFICATE")
            certDer.push_back(std::move(block->bytes));
        else
            skipped.push_back(block->type);
    }
    if (certDer.empty()) {
        if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
        return Error("tls: failed to find a \"CERTIFICATE\" PEM block in certificate input (skipped: " +
                     joinTypes(skipped) + ")");
    }

    std::optional<PemBlock> keyBlock;
    skipped.clear();
    PemReader keys(keyPem);
    while ((keyBlock = keys.next()) && !isPrivateKeyType(keyBlock->type)) skipped.push_back(keyBlock->type);
    if (!keyBlock) {
        if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
        for (const std::string& type : skipped)
            if (type == "CERTIFICATE") return Error("tls: found a certificate rather than a key in the key input");
        return Error("tls: failed to find a \"PRIVATE KEY\" PEM block in key input (skipped: " + joinTypes(skipped) +
                     ")");
    }
    ScopedWipe wipeKey(keyBlock->bytes);

    KeyPair pair;
    X509Ptr leaf = parseCertificate(certDer[0]);
    if (!leaf) return Error("tls: failed to parse certificate");
    pair.key = parsePrivateKey(keyBlock->bytes, keyBlock->type);
    if (!pair.key) return Error("tls: failed to parse private key");
    EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
    if (!pub || EVP_PKEY_base_id(pub) != EVP_PKEY_base_id(pair.key.get()))
        return Error("tls: private key type does not match public key type");
    bool matches = X509_check_private_key(leaf.get(), pair.key.get()) == 1;
    ERR_clear_error();
    if (!matches) return Error("tls: private key does not match public key");

    pair.chain.push_back(std::move(leaf));
    for (size_t i = 1; i < certDer.size(); ++i) {
        X509Ptr cert = parseCertificate(certDer[i]);
        if (!cert) return Error("tls: failed to parse certificate " + std::to_string(i + 1) + " of the chain");
        pair.chain.push_back(std::move(cert));
    }
    return pair;
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase) {
    // Only the first block of the key text goes on; whatever follows it is ignored.
    std::optional<PemBlock> first = pemDecode(keyPem).block;
    // With no key block the pairing still runs on empty key text, so a fault in the certificate
    // input is reported ahead of the missing key.
    if (!first) return pairCertificateWithKey(certPem, "");
    ScopedWipe wipeFirst(first->bytes);

    std::string keyText;
    ScopedWipe wipeText(keyText);
    if (first->header("DEK-Info")) {
        // Only the type is carried over. Without the old headers, the encoded text no longer
        // describes its content as encrypted.
        PemBlock plain{first->type, {}, {}};
        ScopedWipe wipePlain(plain.bytes);
        if (Status err = decryptPemBlock(*first, passphrase, plain.bytes)) return *err;
        keyText = pemEncode(plain);
    } else {
        keyText = pemEncode(*first);
    }
    return pairCertificateWithKey(certPem, keyText);
}

Status useKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
    // This check must come first, as chain[0] is read right after it.
    if (pair.chain.empty() || !pair.key) return Error("tls: the certificate and key pair is empty");
    // Clearing the extra certificates keeps a chain loaded earlier into the same context from
    // mixing with this one.
    if (SSL_CTX_use_certificate(ctx, pair.chain[0].get()) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1)
        return Error("tls: cannot use the certificate: " + openSslErrorText());
    // The leaf is already set, so the loop starts at 1. The add1 call takes its own reference, and
    // pair keeps ownership of its certificates.
    for (size_t i = 1; i < pair.chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1)
            return Error("tls: cannot use the certificate chain: " + openSslErrorText());
    // The key goes in after the leaf, so OpenSSL can refuse one that does not belong to the
    // certificate.
    if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1)
        return Error("tls: cannot use the private key: " + openSslErrorText());
    return std::nullopt;
}

}  // namespace vq::tls
