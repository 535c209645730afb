// Certificate-and-key pairs from keys and certificates made by the test fixture.
#include "tls/keypair.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "support/certs.hpp"
#include "tls/pem.hpp"

namespace vq::tls {
namespace {

using vqtest::KeyType;
using vqtest::TestCert;
using vqtest::testPki;

// The DER encoding of an OpenSSL object, through its i2d function.
template <class T, class I2d>
std::string der(T* object, I2d i2d) {
    unsigned char* out = nullptr;
    int len = i2d(object, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(out);
    return s;
}
std::string der(X509* cert) { return der(cert, i2d_X509); }
std::string der(EVP_PKEY* key) { return der(key, i2d_PrivateKey); }

std::string errorOf(const Result<KeyPair>& r) { return r.ok() ? "(no error)" : r.error().text(); }

void expectPair(const Result<KeyPair>& r, const TestCert& leaf) {
    ASSERT_TRUE(r.ok()) << errorOf(r);
    ASSERT_EQ(r->chain.size(), 1u);
    EXPECT_EQ(der(r->chain[0].get()), leaf.certDer());
    EXPECT_EQ(der(r->key.get()), der(leaf.key()));
}

TEST(KeyPair, UnencryptedKeysInEachEncodingWhateverThePassphrase) {
    for (const TestCert* cert : {&testPki().server, &testPki().serverRsa}) {
        for (const std::string& key : {cert->keyTraditionalPem(), cert->keyPkcs8Pem()}) {
            SCOPED_TRACE(key.substr(0, key.find('\n')));
            expectPair(X509KeyPair(cert->certPem(), key, ""), *cert);
            expectPair(X509KeyPair(cert->certPem(), key, "anything at all"), *cert);
            // Nothing is remembered: a second call gives the same pair.
            expectPair(X509KeyPair(cert->certPem(), key, ""), *cert);
        }
    }
}

TEST(KeyPair, AKeyPairsWhateverItsBlockTypeSays) {
    // The type picks the form tried first; a key under another private-key type still loads.
    for (const TestCert* cert : {&testPki().server, &testPki().serverRsa}) {
        for (const std::string& key : {cert->keyTraditionalPem(), cert->keyPkcs8Pem()}) {
            const std::string content = PemReader(key).next()->bytes;
            for (const char* type : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "OTHER PRIVATE KEY"}) {
                SCOPED_TRACE(key.substr(0, key.find('\n')) + " as " + type);
                expectPair(X509KeyPair(cert->certPem(), pemEncode({type, {}, content}), ""), *cert);
            }
        }
    }
}

// A wrong pass phrase is seen only through the padding, which a wrong key still gets right about once in 256
// tries; a fresh encryption (new salt) makes that chance negligible.
std::string wrongPassphraseError(const TestCert& cert, std::string_view cipher, std::string_view tried) {
    std::string error;
    for (int attempt = 0; attempt < 3 && error != kIncorrectPassword; ++attempt)
        error = errorOf(X509KeyPair(cert.certPem(), cert.encryptedKeyPem(cipher, "secret"), tried));
    return error;
}

TEST(KeyPair, LegacyEncryptedKeysWithEachCipher) {
    for (const TestCert* cert : {&testPki().server, &testPki().serverRsa}) {
        for (std::string_view cipher : vqtest::kLegacyCiphers) {
            SCOPED_TRACE(cipher);
            std::string key = cert->encryptedKeyPem(cipher, "secret");
            expectPair(X509KeyPair(cert->certPem(), key, "secret"), *cert);
            EXPECT_EQ(wrongPassphraseError(*cert, cipher, "wrong"), kIncorrectPassword);
            EXPECT_EQ(wrongPassphraseError(*cert, cipher, ""), kIncorrectPassword);
            EXPECT_EQ(wrongPassphraseError(*cert, cipher, "secret "), kIncorrectPassword);
        }
    }
}

TEST(KeyPair, OnlyTheFirstBlockOfTheKeyTextCounts) {
    const TestCert& cert = testPki().server;
    // What follows the first block is never looked at, not even a second, broken key.
    expectPair(
        X509KeyPair(cert.certPem(), "junk\n" + cert.keyTraditionalPem() + "-----BEGIN EC PRIVATE KEY-----\n", ""),
        cert);
    // An EC parameters block written before the key hides the key.
    EXPECT_EQ(errorOf(X509KeyPair(cert.certPem(), cert.ecParametersPem() + cert.keyTraditionalPem(), "")),
              "tls: failed to find a \"PRIVATE KEY\" PEM block in key input (skipped: EC PARAMETERS)");
}

TEST(KeyPair, ProcTypeWithoutDekInfoIsNotDecrypted) {
    const TestCert& cert = testPki().serverRsa;
    std::string key = cert.encryptedKeyPem("AES-128-CBC", "secret");
    size_t dek = key.find("DEK-Info:");
    key.erase(dek, key.find('\n', dek) + 1 - dek);
    ASSERT_NE(key.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    EXPECT_EQ(errorOf(X509KeyPair(cert.certPem(), key, "secret")), "tls: failed to parse private key");
}

TEST(KeyPair, ChainInFileOrderWithTheLeafFirst) {
    const auto& pki = testPki();
    std::string chain =
        pki.server.certPem() + pki.server.keyPkcs8Pem() + pki.intermediate.certPem() + pki.root.certPem();
    Result<KeyPair> r = X509KeyPair(chain, pki.server.keyPkcs8Pem(), "");
    ASSERT_TRUE(r.ok()) << errorOf(r);
    ASSERT_EQ(r->chain.size(), 3u);
    EXPECT_EQ(der(r->chain[0].get()), pki.server.certDer());
    EXPECT_EQ(der(r->chain[1].get()), pki.intermediate.certDer());
    EXPECT_EQ(der(r->chain[2].get()), pki.root.certDer());
    // The key must match the first certificate, not any of them.
    EXPECT_EQ(errorOf(X509KeyPair(pki.intermediate.certPem() + pki.server.certPem(), pki.server.keyPkcs8Pem(), "")),
              "tls: private key does not match public key");
}

TEST(KeyPair, PairingFailures) {
    const auto& pki = testPki();
    const std::string cert = pki.server.certPem();
    const std::string key = pki.server.keyPkcs8Pem();
    std::string badDek = pki.server.encryptedKeyPem("AES-256-CBC", "secret");
    badDek.replace(badDek.find("AES-256-CBC,") + 12, 2, "");
    const std::string trailing = pemDecode(pki.server.keyTraditionalPem()).block->bytes + '\0';
    struct Case {
        const char* name;
        std::string cert, key, error;
    };
    const Case cases[] = {
        {"no PEM in key text", cert, "not a key", "tls: failed to find any PEM data in key input"},
        {"empty key text", cert, "", "tls: failed to find any PEM data in key input"},
        {"certificate as key", cert, cert, "tls: found a certificate rather than a key in the key input"},
        {"no PEM in certificate text", "", key, "tls: failed to find any PEM data in certificate input"},
        {"no certificate block", key, key,
         "tls: failed to find a \"CERTIFICATE\" PEM block in certificate input (skipped: PRIVATE KEY)"},
        {"mismatched key of the same type", cert, pki.server.withOtherKey(KeyType::EcP256).keyPkcs8Pem(),
         "tls: private key does not match public key"},
        {"mismatched key of another type", cert, pki.serverRsa.keyPkcs8Pem(),
         "tls: private key type does not match public key type"},
        {"unparsable key", cert, pemEncode({"PRIVATE KEY", {}, "\x30\x03\x02\x01\x00"}),
         "tls: failed to parse private key"},
        {"key with trailing bytes", cert, pemEncode({"EC PRIVATE KEY", {}, trailing}),
         "tls: failed to parse private key"},
        {"unparsable certificate", pemEncode({"CERTIFICATE", {}, "junk"}), key, "tls: failed to parse certificate"},
        {"unparsable certificate in the chain", cert + pemEncode({"CERTIFICATE", {}, "junk"}), key,
         "tls: failed to parse certificate 2 of the chain"},
        {"DEK-Info with a short IV", cert, badDek, "x509: incorrect IV size"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(X509KeyPair(c.cert, c.key, "secret")), c.error) << c.name;
}

}  // namespace
}  // namespace vq::tls
