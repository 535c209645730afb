// The backend side's TLS context in real handshakes: server verification (standard, skipped, pinned), the
// server name, client certificates, and the warnings a connection shows again.
#include "tls/client_context.hpp"

#include <gtest/gtest.h>

#include "handshake.hpp"

namespace vq::tls {
namespace {

using namespace vqtest;

// The name is the label a warning shows for the item; the certificate itself travels as PEM text.
model::CertItem itemOf(const TestCert& cert, const std::string& name) { return {name, cert.certPem()}; }

// A backend side that trusts the files `ca` names, loaded as `caPem`.
model::TCPConnect side(std::string verify, std::vector<model::CertItem> caPem, std::string address = "localhost",
                       std::string serverName = "") {
    model::TCPConnect c{.Addr = std::move(address),
                        .Port = 443,
                        .ConnectTLS = true,
                        .ServerName = std::move(serverName),
                        .ServerVerify = std::move(verify)};
    // The list is present but empty when no CA is given. The names are copied before caPem is
    // moved into CADatas, which would leave nothing to read them from.
    c.CACerts = std::vector<std::string>();
    for (const model::CertItem& item : caPem) c.CACerts->push_back(item.CertFile);
    c.CADatas = std::move(caPem);
    return c;
}

// Builds a fresh context for each dial, so a test can change connect between calls. A refused
// handshake is not a failure here: it comes back in Joined for the caller to judge. The backend
// context stays the caller's.
Joined dial(const model::TCPConnect& connect, SSL_CTX* backend) {
    ClientTls tls = buildClientContext(connect);
    EXPECT_FALSE(tls.unusable);
    Result<SslPtr> ssl = newClientSsl(tls, connect);
    EXPECT_TRUE(ssl) << ssl.error().text();
    return join(sslOf(backend), std::move(*ssl));
}

// An empty ServerVerify checks the chain and the name, "skip" checks neither, and "cert" also
// wants a pinned certificate in the verified chain. Each case differs from a neighbour in little,
// so a changed outcome points to one rule.
TEST(ClientContext, ServerVerification) {
    const auto& pki = testPki();
    const std::string intermediate = pki.intermediate.certPem();
    static const TestCert selfSigned = TestCert::selfSigned({.commonName = "self", .dnsNames = {"localhost"}});
    static const TestCert namesOnly = pki.intermediate.issue({.commonName = "names", .dnsNames = {"localhost"}});
    const model::CertItem root = itemOf(pki.root, "root.crt");
    // The backend sends the intermediate along, so a client that holds only the root can build the
    // chain.
    SslCtxPtr usual = peerContext(true, &pki.server, intermediate);
    SslCtxPtr selfServer = peerContext(true, &selfSigned);
    enum Outcome { Accepted, RefusedChain, RefusedByPin };
    struct Case {
        const char* name;
        model::TCPConnect connect;
        SSL_CTX* backend;
        Outcome outcome;
    };
    // Names without loaded text must give an empty pool that trusts nobody, not a fall back to the
    // system's trust.
    model::TCPConnect caNamedButNotLoaded = side("", {});
    caNamedButNotLoaded.CACerts = std::vector<std::string>{"root.crt"};
    // The same text is accepted in the "pinned self-signed server" case, where the name is listed
    // too. Without names no pool is made, so the chain check refuses the server before the pin
    // matters.
    model::TCPConnect pemButNoCaNames = side("cert", {itemOf(selfSigned, "self.crt")});
    pemButNoCaNames.CACerts = std::vector<std::string>();
    SslCtxPtr namesOnlyServer = peerContext(true, &namesOnly, intermediate);
    // This backend presents serverRsa and merely appends the other server certificate. Pinning the
    // appended one must not help, because it is no part of the chain that was verified.
    SslCtxPtr appending = peerContext(true, &pki.serverRsa, intermediate + pki.server.certPem());
    Case cases[] = {
        {"host name", side("", {root}), usual.get(), Accepted},
        {"IPv4 address as written", side("", {root}, "127.0.0.1"), usual.get(), Accepted},
        {"IPv6 address as written", side("", {root}, "::1"), usual.get(), Accepted},
        {"server name over the address", side("", {root}, "127.0.0.1", "localhost"), namesOnlyServer.get(), Accepted},
        {"a name the certificate lacks", side("", {root}, "localhost", "other.example"), usual.get(), RefusedChain},
        {"an address the certificate lacks", side("", {root}, "127.0.0.1"), namesOnlyServer.get(), RefusedChain},
        {"the system's trust without ca", side("", {}), usual.get(), RefusedChain},
        {"the intermediate alone as anchor", side("", {itemOf(pki.intermediate, "i.crt")}), usual.get(), Accepted},
        {"the server's own certificate alone as anchor", side("", {itemOf(pki.server, "s.crt")}), usual.get(),
         Accepted},
        {"another leaf of the same CA as anchor", side("", {itemOf(namesOnly, "n.crt")}), usual.get(), RefusedChain},
        {"ca named but nothing loaded: an empty pool", caNamedButNotLoaded, usual.get(), RefusedChain},
        {"Skip is not skip", side("Skip", {}), selfServer.get(), RefusedChain},
        {"skip", side("skip", {}), selfServer.get(), Accepted},
        {"pinned self-signed server", side("cert", {itemOf(selfSigned, "self.crt")}), selfServer.get(), Accepted},
        {"pinned intermediate", side("cert", {root, itemOf(pki.intermediate, "i.crt")}), usual.get(), Accepted},
        {"verified but not pinned", side("cert", {root}), usual.get(), RefusedByPin},
        {"pinned text without ca names sets no pool", pemButNoCaNames, selfServer.get(), RefusedChain},
        {"trusted server appending a pinned certificate", side("cert", {root, itemOf(pki.server, "pinned.crt")}),
         appending.get(), RefusedByPin},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Joined j = dial(c.connect, c.backend);
        EXPECT_EQ(j.accepted, c.outcome == Accepted);
        if (c.outcome == RefusedByPin) {
            EXPECT_EQ(j.clientRefusal, "Failed to verify server certificate");
        }
        // Only the start is compared, since the reason after it depends on the case.
        if (c.outcome == RefusedChain) {
            EXPECT_TRUE(j.clientRefusal.starts_with("certificate verify failed: ")) << j.clientRefusal;
        }
    }
}

// Verification is skipped so that a name the certificate lacks, such as backend.example, still
// gets through the handshake. An IP address is not allowed as a TLS server name, so none may be
// offered for one.
TEST(ClientContext, TheServerNameIsOfferedOnlyWhenItIsAName) {
    const auto& pki = testPki();
    SslCtxPtr backend = peerContext(true, &pki.server, pki.intermediate.certPem());
    struct Case {
        model::TCPConnect connect;
        const char* offered;  // null: none
    } cases[] = {
        {side("skip", {}, "localhost"), "localhost"},
        {side("skip", {}, "127.0.0.1", "backend.example"), "backend.example"},
        {side("skip", {}, "127.0.0.1"), nullptr},
        {side("skip", {}, "::1"), nullptr},
    };
    for (const Case& c : cases) {
        Joined j = dial(c.connect, backend.get());
        ASSERT_TRUE(j.accepted);
        // Asked on the server's side, this gives the name the client sent, or null when it sent
        // none.
        const char* seen = SSL_get_servername(j.server.get(), TLSEXT_NAMETYPE_host_name);
        EXPECT_EQ(seen ? std::string(seen) : "(none)", c.offered ? c.offered : "(none)") << c.connect.Addr;
    }
}

TEST(ClientContext, ClientCertificatesForABackendThatRequiresThem) {
    const auto& pki = testPki();
    SslCtxPtr backend = peerContext(true, &pki.server, pki.intermediate.certPem());
    // The backend needs the root to check the client's chain. The store takes its own reference,
    // so the shared PKI keeps its certificate.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(backend.get()), pki.root.x509());
    // Without the second flag a client that sends no certificate would be accepted, and the first
    // dial below would not be refused.
    SSL_CTX_set_verify(backend.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    model::TCPConnect connect = side("skip", {});
    // The key belongs to another certificate, so this pair cannot be used and the client has
    // nothing to present.
    model::CertKeyPair mismatched{
        .CertFile = "c0.crt", .CertPem = pki.client.certPem(), .KeyPem = pki.server.keyPkcs8Pem()};
    connect.Certs = std::vector{mismatched};
    EXPECT_FALSE(dial(connect, backend.get()).accepted);

    // The bad pair stays in front at position 0. It must cost one warning and not keep the good
    // pair after it from being used.
    connect.Certs->push_back(
        {.CertPem = pki.client.certPem() + pki.intermediate.certPem(), .KeyPem = pki.client.keyPkcs8Pem()});
    ClientTls tls = buildClientContext(connect);
    ASSERT_EQ(tls.warnings.size(), 1u);
    EXPECT_EQ(tls.warnings[0].kind, LoadWarning::Kind::ClientCertificate);
    EXPECT_EQ(tls.warnings[0].position, 0u);
    EXPECT_TRUE(tls.warnings[0].cause);
    EXPECT_TRUE(dial(connect, backend.get()).accepted);
}

// Warnings come in the order of loading: client certificates, CA items, then custom settings,
// whatever order the fields were set in.
TEST(ClientContext, WarningsInOrderAndSettingsAppliedUpToTheBadItem) {
    const auto& pki = testPki();
    // The junk item comes first, so the accepted handshake below shows that loading went on to the
    // root after it.
    model::TCPConnect connect = side("", {model::CertItem{"junk.pem", "no certificate"}, itemOf(pki.root, "root.crt")});
    connect.Custom = "maxversion: tls1.2; foo: 1";
    connect.Certs = std::vector{model::CertKeyPair{.CertFile = "c.crt", .CertPem = "", .KeyPem = ""}};
    ClientTls tls = buildClientContext(connect);
    ASSERT_EQ(tls.warnings.size(), 3u);
    EXPECT_EQ(tls.warnings[0].kind, LoadWarning::Kind::ClientCertificate);
    EXPECT_EQ(tls.warnings[1], (LoadWarning{LoadWarning::Kind::CaCertificate, "junk.pem"}));
    EXPECT_EQ(tls.warnings[2],
              (LoadWarning{LoadWarning::Kind::ConnectSettings, "", 0, Error("Unknown custom setting: \"foo\"")}));
    SslCtxPtr backend = peerContext(true, &pki.server, pki.intermediate.certPem());
    Joined j = dial(connect, backend.get());
    ASSERT_TRUE(j.accepted);
    // maxversion stands before the unknown foo, so it is in force although the settings ended in a
    // warning.
    EXPECT_EQ(SSL_version(j.client.get()), TLS1_2_VERSION);

    // With verification skipped no pool is made, so nothing is said about the CA items.
    connect.ServerVerify = "skip";
    EXPECT_EQ(buildClientContext(connect).warnings.size(), 2u);
}

TEST(ClientContext, TheStartCheckAndADialWithoutAName) {
    model::TCPConnect connect = side("", {});
    connect.Custom = "CipherSuites: rsa-aes_128_cbc";
    Status checked = checkConnectSettings(connect);
    // A Status that tests true holds an error, the reverse of a Result, so the valid settings
    // below are expected to be false.
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->text(), "Invalid custom setting: \"cipherSuites: rsa-aes_128_cbc\"");
    connect.Custom = "nextprotos: h2; curvepreferences: x25519";
    EXPECT_FALSE(checkConnectSettings(connect));

    // With neither an address nor a ServerName there is nothing to check the certificate against,
    // so no connection object is made. Skipping verification lifts that need.
    connect.Addr = "";
    Result<SslPtr> ssl = newClientSsl(buildClientContext(connect), connect);
    ASSERT_FALSE(ssl);
    EXPECT_EQ(ssl.error().text(), "tls: no server name to verify the server's certificate against");
    connect.ServerVerify = "skip";
    EXPECT_TRUE(newClientSsl(buildClientContext(connect), connect));
}

}  // namespace
}  // namespace vq::tls
