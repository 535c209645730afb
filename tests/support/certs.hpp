// Test certificates and keys made at test time: CAs, intermediates and leaves with chosen names, RSA or EC
// keys, PEM text in each key encoding, and legacy-encrypted keys written by the openssl command. Every key
// text and pass phrase made here is registered as a secret (support/secrets.hpp).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vqtest {

enum class KeyType { Rsa2048, EcP256 };

struct CertSpec {
    std::string commonName;
    std::vector<std::string> dnsNames;     // subjectAltName DNS entries
    std::vector<std::string> ipAddresses;  // subjectAltName IP entries (IPv4 or IPv6 text)
    KeyType key = KeyType::EcP256;
    bool ca = false;      // may sign other certificates
    long validDays = 30;  // valid from an hour ago for this many days; negative: expired
};

// The ciphers of the legacy "DEK-Info" encryption, as the header names them.
inline constexpr std::string_view kLegacyCiphers[] = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC",
                                                      "AES-256-CBC"};

// A certificate with its private key. Copies share the same objects.
class TestCert {
public:
    // Self-signed: a root CA when wanted.ca is set.
    static TestCert selfSigned(const CertSpec& wanted);
    // Signed by this certificate, which should be a CA.
    TestCert issue(const CertSpec& wanted) const;
    // The same certificate paired with a fresh key of the given type that does not match it.
    TestCert withOtherKey(KeyType type) const;

    std::string certPem() const;
    std::string certDer() const;
    std::string keyPkcs8Pem() const;        // "PRIVATE KEY"
    std::string keyTraditionalPem() const;  // "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1)
    std::string ecParametersPem() const;    // "EC PARAMETERS" block of an EC key
    // The traditional key encrypted in the legacy way with one of kLegacyCiphers, written by the openssl
    // command. Throws when the output does not carry the DEK-Info header of that cipher.
    std::string encryptedKeyPem(std::string_view cipher, std::string_view passphrase) const;
    // The same, encrypted again until every one of `wrong` fails on the padding. A wrong pass phrase
    // decrypts to a valid padding now and then (about once in 256 tries), and then gives a parse error
    // instead of the wrong-pass-phrase error; tests that expect that error use this form.
    std::string encryptedKeyPemRefusing(std::string_view cipher, std::string_view passphrase,
                                        const std::vector<std::string>& wrong) const;

    X509* x509() const { return cert_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

    // Writes <name>.crt (this certificate followed by `chain`) and <name>.key (PKCS #8) into the directory.
    struct Files {
        std::string cert, key;
    };
    Files write(const TempDir& dir, std::string_view name, std::string_view chain = "") const;

private:
    std::shared_ptr<X509> cert_;
    std::shared_ptr<EVP_PKEY> key_;
};

// One set per test process: a root CA, an intermediate CA signed by it, and leaves signed by the
// intermediate: `server` (EC) and `serverRsa` (RSA-2048), both for CN and DNS localhost and the IPs 127.0.0.1
// and ::1, `client` (EC, CN "client") and `otherClient` (EC, CN "other client"). Besides them,
// `stranger` (EC, CN "stranger") is self-signed: nothing trusts it.
struct TestPki {
    TestCert root, intermediate, server, serverRsa, client, otherClient, stranger;
};
const TestPki& testPki();

}  // namespace vqtest
