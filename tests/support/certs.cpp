// Test certificates and keys, generated through the OpenSSL API; legacy-encrypted keys through the
// openssl command, so that the code under test meets a writer other than itself.
#include "support/certs.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "support/secrets.hpp"

namespace vqtest {
namespace {

// Failures are thrown instead of reported as test assertions, so helpers that return values can
// use it too. For example, check(false, "key generation") throws "test certificates: key
// generation failed".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// Any type other than Rsa2048 gives a P-256 key. The result carries its own deleter, so copies of
// a TestCert can share one key.
std::shared_ptr<EVP_PKEY> generateKey(KeyType type) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(type == KeyType::Rsa2048 ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr), EVP_PKEY_CTX_free);
    // Initialising for key generation has to come first; the size and curve settings below are
    // refused on a context without an operation.
    check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "key generation setup");
    // The EC branch also asks for the named-curve encoding, so the key refers to its curve by
    // identifier instead of spelling out the parameters.
    if (type == KeyType::Rsa2048)
        check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) == 1, "RSA key size");
    else
        check(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) == 1 &&
                  EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) == 1,
              "EC curve");
    // Null makes EVP_PKEY_keygen allocate the key, which the caller then owns.
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &key) == 1, "key generation");
    return {key, EVP_PKEY_free};
}

// The value is taken by copy because the OpenSSL call wants a writable char pointer. X509_add_ext
// stores a duplicate at the end (-1), so the local extension is freed here.
void addExtension(X509* cert, X509V3_CTX* v3, int nid, std::string value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, v3, nid, value.data());
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "certificate extension");
    X509_EXTENSION_free(ext);
}

// Signed by issuer (certificate and key), or by itself when issuer is null.
std::shared_ptr<X509> makeCert(const CertSpec& wanted, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    check(cert && X509_set_version(cert.get(), 2) == 1, "certificate");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // Clearing the top bit (0xff becomes 0x7f) keeps the serial within eight encoded bytes; with
    // the bit set, DER would put a zero byte in front to keep the number positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())), "serial number");
    BN_free(bn);
    // Starting an hour in the past makes the certificate valid at once, even for a clock that runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // Days to seconds: 30 days would be 2592000.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), wanted.validDays * 86400);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()), -1, -1, 0) == 1,
          "subject name");
    // The subject must be complete by now, because a self-signed certificate copies it as its
    // issuer name.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer name");

    X509V3_CTX v3;
    // Gives the extension code the certificates it derives values from: the subject's public key
    // for "hash", the issuer's identifier for "keyid". The public key therefore has to be set
    // earlier.
    X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &v3, NID_basic_constraints, wanted.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(cert.get(), &v3, NID_key_usage,
                 wanted.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    // Leaves are good for either end of a connection, so one kind of certificate serves as server
    // and as client.
    if (!wanted.ca) addExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth,clientAuth");
    addExtension(cert.get(), &v3, NID_subject_key_identifier, "hash");
    // "always" makes this fail if the issuer has no subject key identifier; certificates made here
    // get one from the line above.
    if (issuer) addExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const std::string& dns : wanted.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : wanted.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) addExtension(cert.get(), &v3, NID_subject_alt_name, san);

    // Signing comes last because the signature covers everything set above.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

// Runs a writer that returns true on success against a memory BIO and returns what it wrote.
template <class Write>
std::string pemText(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio && write(bio.get()), "PEM writing");
    char* data = nullptr;
    // The pointer is only lent by the BIO, so the bytes are copied out before the BIO is freed on
    // return.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// OpenSSL 3's "rsa" writes PKCS #8 unless told otherwise, and DES lives in its legacy provider; LibreSSL's
// command knows neither option.
bool opensslCommandIsV3(const std::string& program) {
    // Static, so the command runs once per process and the first program's answer holds for later
    // calls.
    static const bool v3 = run({.argv = {program, "version"}}).out.starts_with("OpenSSL 3");
    return v3;
}

// Whether the legacy decryption of the first PEM block with this pass phrase ends in a bad padding.
bool paddingRefuses(const std::string& pem, std::string_view passphrase) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    check(bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1, "reading the encrypted key");
    EVP_CIPHER_INFO info;
    // The cipher stays null when the header names no encryption, which counts as not parsed.
    bool parsed = PEM_get_EVP_CIPHER_INFO(header, &info) == 1 && info.cipher != nullptr;
    unsigned char key[EVP_MAX_KEY_LENGTH];
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Block decryption may need up to one block more than the input length.
    std::vector<unsigned char> out(static_cast<size_t>(len) + EVP_MAX_BLOCK_LENGTH);
    int n = 0, last = 0;
    bool ready =
        parsed && ctx &&
        EVP_BytesToKey(info.cipher, EVP_md5(), info.iv, reinterpret_cast<const unsigned char*>(passphrase.data()),
                       static_cast<int>(passphrase.size()), 1, key, nullptr) > 0 &&
        EVP_DecryptInit_ex(ctx.get(), info.cipher, nullptr, key, info.iv) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(len)) == 1;
    // Freed before the check, so that a throw does not leak them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    check(ready, "decrypting the encrypted key");
    // Only the final step looks at the padding. A wrong key still yields valid padding by chance
    // about once in 256 tries, so false here does not mean the pass phrase was right.
    return EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &last) != 1;
}

}  // namespace

TestCert TestCert::selfSigned(const CertSpec& wanted) {
    TestCert c;
    c.key_ = generateKey(wanted.key);
    c.cert_ = makeCert(wanted, c.key_.get(), nullptr, nullptr);
    return c;
}

// This certificate and key act as the issuer, while the new certificate gets a fresh key of its
// own.
TestCert TestCert::issue(const CertSpec& wanted) const {
    TestCert c;
    c.key_ = generateKey(wanted.key);
    c.cert_ = makeCert(wanted, c.key_.get(), cert_.get(), key_.get());
    return c;
}

// Gives a mismatched pair: the copy shares the certificate, but its key does not belong to it. The
// original keeps its key.
TestCert TestCert::withOtherKey(KeyType type) const {
    TestCert c = *this;
    c.key_ = generateKey(type);
    return c;
}

std::string TestCert::certPem() const {
    return pemText([&](BIO* b) { return PEM_write_bio_X509(b, cert_.get()) == 1; });
}

std::string TestCert::certDer() const {
    // Null makes i2d_X509 allocate the buffer, which has to go back through OPENSSL_free. DER may
    // hold zero bytes, so the copy below goes by length.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert_.get(), &der);
    check(len > 0, "certificate encoding");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string TestCert::keyPkcs8Pem() const {
    // No cipher and no pass phrase callback: the key is written unencrypted.
    std::string pem = pemText(
        [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
    addPrivateKey(pem);
    return pem;
}

// i2d_PrivateKey yields the older per-algorithm encoding, not PKCS #8, so the PEM label has to
// name the algorithm. Two labels suffice because generateKey makes only RSA and EC keys.
std::string TestCert::keyTraditionalPem() const {
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key_.get(), &der);
    check(len > 0, "key encoding");
    const char* type = EVP_PKEY_base_id(key_.get()) == EVP_PKEY_RSA ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";
    std::string out = pemText([&](BIO* b) { return PEM_write_bio(b, type, "", der, len) > 0; });
    OPENSSL_free(der);
    addPrivateKey(out);
    return out;
}

// Needs an EC key; an RSA key has no parameters to write.
std::string TestCert::ecParametersPem() const {
    return pemText([&](BIO* b) { return PEM_write_bio_Parameters(b, key_.get()) == 1; });
}

// The cipher is given by its DEK-Info name and turned into the command's flag: "AES-256-CBC"
// becomes "-aes256". A name outside the table throws.
std::string TestCert::encryptedKeyPem(std::string_view cipher, std::string_view passphrase) const {
    static const std::pair<std::string_view, const char*> kFlags[] = {
        {"DES-CBC", "-des"},        {"DES-EDE3-CBC", "-des3"},  {"AES-128-CBC", "-aes128"},
        {"AES-192-CBC", "-aes192"}, {"AES-256-CBC", "-aes256"},
    };
    const char* flag = nullptr;
    for (const auto& [name, f] : kFlags)
        if (name == cipher) flag = f;
    check(flag != nullptr, "legacy cipher name");

    std::string program = findProgram("openssl");
    check(!program.empty(), "finding the openssl command");
    const bool rsa = EVP_PKEY_base_id(key_.get()) == EVP_PKEY_RSA;
    std::vector<std::string> argv = {program, rsa ? "rsa" : "ec", flag, "-passout", "pass:" + std::string(passphrase)};
    if (opensslCommandIsV3(program)) {
        // "ec" writes the traditional form anyway and has no switch for it.
        if (rsa) argv.push_back("-traditional");
        // Naming a provider stops OpenSSL from loading the default one by itself, so both are
        // listed.
        argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    }
    // The plain key goes in through standard input, so no file has to be written for it.
    RunResult r = run({.argv = argv, .input = keyPkcs8Pem()});
    // Without the legacy provider OpenSSL 3 would write the key unencrypted and still succeed.
    if (r.status != 0 || r.out.find("DEK-Info: " + std::string(cipher) + ",") == std::string::npos)
        throw std::runtime_error("openssl did not write a " + std::string(cipher) + " key: " + r.err);
    addSecret(passphrase);
    addPrivateKey(r.out);
    return r.out;
}

// Encrypts again until each wrong pass phrase fails at the padding, since a chance match would
// surface as a different error or none. Every run draws a new random IV, which also changes the
// derived key, so a retry is a fresh throw.
std::string TestCert::encryptedKeyPemRefusing(std::string_view cipher, std::string_view passphrase,
                                              const std::vector<std::string>& wrong) const {
    // The wrong answers are typed at prompts too, and must not show up either.
    for (const std::string& w : wrong) addSecret(w);
    // With two wrong pass phrases a single attempt succeeds about 99.2% of the time (255/256
    // squared), so a hundred failures in a row point to something other than chance.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pem = encryptedKeyPem(cipher, passphrase);
        bool refused = true;
        for (const std::string& w : wrong) refused = refused && paddingRefuses(pem, w);
        if (refused) return pem;
    }
    throw std::runtime_error("no encryption refused every wrong pass phrase");
}

// The chain is PEM text appended after the certificate, keeping the leaf first, as TLS servers and
// clients must send it. The name "a" gives a.crt and a.key.
TestCert::Files TestCert::write(const TempDir& dir, std::string_view name, std::string_view chain) const {
    std::string base(name);
    return {dir.write(base + ".crt", certPem() + std::string(chain)), dir.write(base + ".key", keyPkcs8Pem())};
}

const TestPki& testPki() {
    // Built on the first call and shared by the rest of the process, so the slow key generation
    // happens once; callers get it const.
    static const TestPki pki = [] {
        TestPki p;
        p.root = TestCert::selfSigned({.commonName = "velquarto test root CA", .ca = true});
        // Order matters from here: each issuer must exist, with certificate and key, before it can
        // sign the next level.
        p.intermediate = p.root.issue({.commonName = "velquarto test intermediate CA", .ca = true});
        CertSpec server{.commonName = "localhost", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1", "::1"}};
        p.server = p.intermediate.issue(server);
        // Only the key type changes, so both server certificates carry the same names and
        // addresses.
        server.key = KeyType::Rsa2048;
        p.serverRsa = p.intermediate.issue(server);
        p.client = p.intermediate.issue({.commonName = "client"});
        p.otherClient = p.intermediate.issue({.commonName = "other client"});
        // Signed by itself, so it does not chain to the root above.
        p.stranger = TestCert::selfSigned({.commonName = "stranger"});
        return p;
    }();
    return pki;
}

}  // namespace vqtest
