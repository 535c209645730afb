// The listening side's TLS context in real handshakes: the client-authentication modes, the client CA pool,
// the pin check over the certificates a client proves, what did not load, and the pair a client's server
// name chooses.
#include "tls/server_context.hpp"

#include <gtest/gtest.h>

#include "handshake.hpp"
#include "tls/custom.hpp"

namespace vq::tls {
namespace {

using namespace vqtest;

// The usual path through these tests starts with side(), which fills the listening settings that a
// test then varies. buildServerContext turns them into a ServerTls, and connect() joins that to a
// client context in a handshake. The Joined result tells whether the server accepted and keeps the
// client's connection, from which the certificates, suite and group it received are read. What
// went wrong while building is read from warnings, unusable and invalidSettings instead. The
// certificates come from the shared testPki() or are issued on the spot by its intermediate.
model::CertKeyPair pairOf(const TestCert& leaf, const std::string& chain, const std::string& name) {
    return {.CertFile = name, .CertPem = leaf.certPem() + chain, .KeyPem = leaf.keyPkcs8Pem()};
}

model::CertItem itemOf(const TestCert& cert, const std::string& name) { return {name, cert.certPem()}; }

// The one pair carries the intermediate after its leaf; tests about certificate choice replace or
// extend Certs. An unset ca means that no client pool is configured, which is not the same input
// as a list whose items fail to load.
model::TCPListen side(std::string clientAuth, std::string clientVerify, model::List<model::CertItem> ca) {
    const auto& pki = testPki();
    return {.Certs = std::vector{pairOf(pki.server, pki.intermediate.certPem(), "server.crt")},
            .ClientAuth = std::move(clientAuth),
            .ClientVerify = std::move(clientVerify),
            .CADatas = std::move(ca)};
}

// What a client presents: nothing, a certificate of the test CA with its intermediate, or anything else.
enum class Sends { Nothing, Trusted, Stranger };

// The trusted client sends the intermediate along with its leaf, so a server whose pool holds only
// the root can still link the two. The stranger's certificate goes out alone.
SslCtxPtr clientSending(Sends sends) {
    const auto& pki = testPki();
    if (sends == Sends::Trusted) return peerContext(false, &pki.client, pki.intermediate.certPem());
    if (sends == Sends::Stranger) return peerContext(false, &pki.stranger);
    return peerContext(false);
}

// EXPECT is used because a fatal assertion cannot stand in a function that returns a value. The
// streamed text is evaluated only when the check fails, so unusable is not dereferenced while it
// is empty.
Joined connect(const ServerTls& server, SSL_CTX* client) {
    EXPECT_FALSE(server.unusable) << server.unusable->text();
    return join(sslOf(server.context.get()), sslOf(client));
}

// The table spells out the modes. "request" asks but lets in a client with no certificate or an
// unverified one; "any" insists on a certificate without judging it; "optional" judges only what
// is sent; "required" insists and judges. Where certificates are judged, having no pool refuses
// even the trusted client, since nothing vouches for its chain. A word that names no mode behaves
// like "no".
TEST(ServerContext, ClientAuthenticationModes) {
    struct Case {
        const char* auth;
        Sends sends;
        bool pool;
        bool accepted;
    };
    const Case cases[] = {
        {"no", Sends::Nothing, true, true},         {"no", Sends::Stranger, false, true},
        {"", Sends::Trusted, false, true},          {"bogus", Sends::Stranger, true, true},
        {"request", Sends::Nothing, true, true},    {"request", Sends::Nothing, false, true},
        {"request", Sends::Trusted, false, true},   {"request", Sends::Stranger, true, true},
        {"any", Sends::Nothing, true, false},       {"any", Sends::Nothing, false, false},
        {"any", Sends::Trusted, false, true},       {"any", Sends::Stranger, true, true},
        {"optional", Sends::Nothing, true, true},   {"optional", Sends::Nothing, false, true},
        {"optional", Sends::Trusted, true, true},   {"optional", Sends::Trusted, false, false},
        {"optional", Sends::Stranger, true, false}, {"optional", Sends::Stranger, false, false},
        {"required", Sends::Nothing, true, false},  {"required", Sends::Nothing, false, false},
        {"required", Sends::Trusted, true, true},   {"required", Sends::Trusted, false, false},
        {"required", Sends::Stranger, true, false}, {"required", Sends::Stranger, false, false},
        {"Required", Sends::Nothing, true, false},  {"REQUEST", Sends::Stranger, true, true},
        {" required", Sends::Nothing, true, true},  // lower-cased, not trimmed: no mode
    };
    for (const Case& c : cases) {
        // The trace prints the enum's number: 0 is Nothing, 1 is Trusted, 2 is Stranger.
        SCOPED_TRACE(std::string("client-auth \"") + c.auth + "\", sends " + std::to_string(int(c.sends)) +
                     (c.pool ? ", pool" : ", no pool"));
        model::List<model::CertItem> ca;
        // Without a pool the list stays unset rather than set and empty.
        if (c.pool) ca = std::vector{itemOf(testPki().root, "root.crt")};
        ServerTls server = buildServerContext(side(c.auth, "", ca));
        // Neither an unknown mode nor a missing pool counts as something that failed to load.
        EXPECT_TRUE(server.warnings.empty());
        EXPECT_EQ(connect(server, clientSending(c.sends).get()).accepted, c.accepted);
    }
}

// By default OpenSSL wants a chain to end in a self-signed certificate. Here the pool holds no
// root, and the intermediate, or even the client's own leaf, is enough to end it. Sharing an
// issuer is not: another client's certificate in the pool vouches only for itself.
TEST(ServerContext, PoolCertificatesAreAnchorsWhoeverIssuedThem) {
    const auto& pki = testPki();
    struct Case {
        const char* name;
        model::CertItem anchor;
        bool accepted;
    } cases[] = {
        {"the intermediate", itemOf(pki.intermediate, "intermediate.crt"), true},
        {"the client's own certificate", itemOf(pki.client, "client.crt"), true},
        {"another client of the same CA", itemOf(pki.otherClient, "other.crt"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerTls server = buildServerContext(side("required", "", std::vector{c.anchor}));
        EXPECT_EQ(connect(server, clientSending(Sends::Trusted).get()).accepted, c.accepted);
    }
}

TEST(ServerContext, PinCheckCountsOnlyCertificatesTheClientProves) {
    const auto& pki = testPki();
    const std::string intermediate = pki.intermediate.certPem();
    const model::CertItem root = itemOf(pki.root, "root.crt");
    // Refused claims only that the server did not accept. RefusedByPin also requires the pin
    // check's own message, so a handshake that fails for another reason cannot pass for a pin
    // failure.
    enum Outcome { Accepted, Refused, RefusedByPin };
    struct Case {
        const char* name;
        const char* auth;
        std::vector<model::CertItem> ca;
        SslCtxPtr client;
        Outcome outcome;
    };
    // With "cert" the CA list does two jobs at once: it is the pool for verification and the set
    // of pins. The "required" rows therefore include the root, so that the chain verifies and the
    // pin alone decides. In the row with only the root, the chain verifies up to it, yet the
    // client never sent the root, so it does not count as a match. An unverified intermediate
    // counts when it signed the leaf, as in the "any" row, but not when it is merely appended to a
    // stranger's leaf.
    Case cases[] = {
        {"pinned leaf, not verified",
         "request",
         {itemOf(pki.client, "client.crt")},
         clientSending(Sends::Trusted),
         Accepted},
        {"pinned leaf, verified",
         "required",
         {root, itemOf(pki.client, "client.crt")},
         clientSending(Sends::Trusted),
         Accepted},
        {"pinned intermediate the verified chain runs through",
         "required",
         {root, itemOf(pki.intermediate, "intermediate.crt")},
         clientSending(Sends::Trusted),
         Accepted},
        {"pinned intermediate that signed the leaf, not verified",
         "any",
         {itemOf(pki.intermediate, "intermediate.crt")},
         clientSending(Sends::Trusted),
         Accepted},
        {"pinned root the client does not send", "required", {root}, clientSending(Sends::Trusted), RefusedByPin},
        {"nothing pinned matches",
         "request",
         {itemOf(pki.otherClient, "other.crt")},
         clientSending(Sends::Trusted),
         RefusedByPin},
        {"no certificate sent (request)",
         "request",
         {itemOf(pki.client, "client.crt")},
         clientSending(Sends::Nothing),
         Refused},
        {"no certificate sent (optional)",
         "optional",
         {root, itemOf(pki.client, "client.crt")},
         clientSending(Sends::Nothing),
         Refused},
        // A certificate appended without its key proves nothing.
        {"throw-away leaf with the pinned intermediate appended",
         "request",
         {itemOf(pki.intermediate, "intermediate.crt")},
         peerContext(false, &pki.stranger, intermediate),
         RefusedByPin},
        {"throw-away leaf with a pinned leaf appended",
         "any",
         {itemOf(pki.client, "client.crt")},
         peerContext(false, &pki.stranger, pki.client.certPem()),
         RefusedByPin},
        {"trusted leaf with another pinned leaf appended",
         "required",
         {root, itemOf(pki.otherClient, "other.crt")},
         peerContext(false, &pki.client, intermediate + pki.otherClient.certPem()),
         RefusedByPin},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerTls server = buildServerContext(side(c.auth, "cert", c.ca));
        Joined j = connect(server, c.client.get());
        EXPECT_EQ(j.accepted, c.outcome == Accepted);
        // The text is compared only for pin refusals; a client that sends no certificate may be
        // turned away before the pin check has anything to compare.
        if (c.outcome == RefusedByPin) {
            EXPECT_EQ(j.serverRefusal, "Failed to verify client certificate");
        }
    }
}

// These three modes would not ask for a certificate by themselves. With "cert" the server asks and
// insists: the pinned leaf gets in, while a client with none and a client with an unpinned one are
// both refused. The pool holds just the leaf, so no root is needed.
TEST(ServerContext, APinCheckWithoutAModeAsksForTheCertificate) {
    const auto& pki = testPki();
    for (const char* auth : {"", "no", "bogus"}) {
        SCOPED_TRACE(std::string("client-auth \"") + auth + "\"");
        ServerTls server = buildServerContext(side(auth, "cert", std::vector{itemOf(pki.client, "client.crt")}));
        EXPECT_TRUE(connect(server, clientSending(Sends::Trusted).get()).accepted);
        EXPECT_FALSE(connect(server, clientSending(Sends::Nothing).get()).accepted);
        EXPECT_FALSE(connect(server, clientSending(Sends::Stranger).get()).accepted);
    }
    // Only "cert" exactly turns the check on.
    for (const char* verify : {"Cert", "cert ", ""}) {
        // The stranger is the probe: "request" alone lets it in, whereas an active pin check would
        // refuse it, as its certificate is not in the list. Acceptance thus proves that the check
        // is off.
        ServerTls server = buildServerContext(side("request", verify, std::vector{itemOf(pki.client, "client.crt")}));
        EXPECT_TRUE(connect(server, clientSending(Sends::Stranger).get()).accepted) << verify;
    }
}

// Warnings come in a fixed order, server pairs first and then CA items in list order, which is why
// they can be checked by index. The root sits between two items that yield nothing, so loading has
// to continue past a failure to reach it.
TEST(ServerContext, WarnsWhatDidNotLoadAndGoesOn) {
    const auto& pki = testPki();
    model::TCPListen listen = side("required", "",
                                   std::vector{model::CertItem{"junk.pem", "no certificate here"},
                                               itemOf(pki.root, "root.crt"), model::CertItem{"empty.pem", ""}});
    model::CertKeyPair mismatched = pairOf(pki.server.withOtherKey(KeyType::EcP256), "", "mismatched.crt");
    // The bad pair goes in front of the good one, so giving up at the first failure would leave
    // the server without a certificate.
    listen.Certs->insert(listen.Certs->begin(), mismatched);
    ServerTls server = buildServerContext(listen);
    ASSERT_EQ(server.warnings.size(), 3u);
    EXPECT_EQ(server.warnings[0].kind, LoadWarning::Kind::ServerCertificate);
    EXPECT_EQ(server.warnings[0].name, "mismatched.crt");
    EXPECT_TRUE(server.warnings[0].cause);
    EXPECT_EQ(server.warnings[1], (LoadWarning{LoadWarning::Kind::CaCertificate, "junk.pem"}));
    EXPECT_EQ(server.warnings[2], (LoadWarning{LoadWarning::Kind::CaCertificate, "empty.pem"}));
    EXPECT_FALSE(server.invalidSettings);
    // Acceptance needs both survivors: the second pair to serve and the root to verify the client.
    EXPECT_TRUE(connect(server, clientSending(Sends::Trusted).get()).accepted);
}

// The list was given but yields no certificate. "required" must then refuse everyone rather than
// drop verification, so a client that the root would have admitted is turned away, and the
// unusable item is still reported.
TEST(ServerContext, AnEmptyPoolIsStillThePool) {
    ServerTls server = buildServerContext(side("required", "", std::vector{model::CertItem{"junk.pem", "nothing"}}));
    ASSERT_EQ(server.warnings.size(), 1u);
    EXPECT_FALSE(connect(server, clientSending(Sends::Trusted).get()).accepted);
}

// The chain is fixed when the context is built; what a client receives is what the library would have
// built at the handshake: the chain given with the pair, or else what the client CA pool completes.
TEST(ServerContext, TheChainSentIsTheOneGivenOrWhatThePoolCompletes) {
    const auto& pki = testPki();
    struct Case {
        const char* name;
        std::string chain;  // given after the leaf
        std::vector<const TestCert*> pool;
        // The root does not appear in this column even when the pool holds it. With a pool of
        // both, the client gets two certificates, leaf and intermediate, and the chain stops short
        // of the self-signed one. A pool certificate that did not issue the leaf, such as the
        // stranger's, adds nothing.
        std::vector<const TestCert*> sent;  // after the leaf
    };
    const Case cases[] = {
        {"given, no pool", pki.intermediate.certPem(), {}, {&pki.intermediate}},
        {"given, pool of the root", pki.intermediate.certPem(), {&pki.root}, {&pki.intermediate}},
        {"leaf alone, no pool", "", {}, {}},
        {"leaf alone, pool of the intermediate", "", {&pki.intermediate}, {&pki.intermediate}},
        {"leaf alone, pool of both", "", {&pki.root, &pki.intermediate}, {&pki.intermediate}},
        {"leaf alone, pool of another", "", {&pki.stranger}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::TCPListen listen = side("optional", "", std::nullopt);
        listen.Certs = std::vector{pairOf(pki.server, c.chain, "server.crt")};
        if (!c.pool.empty()) {
            // The optional list has to be created before anything is pushed into it; rows with an
            // empty pool skip this and leave it unset.
            listen.CADatas.emplace();
            for (const TestCert* cert : c.pool) listen.CADatas->push_back(itemOf(*cert, "ca.crt"));
        }
        ServerTls server = buildServerContext(listen);
        Joined j = connect(server, clientSending(Sends::Nothing).get());
        ASSERT_TRUE(j.accepted);
        // The stack belongs to the connection and is not freed here.
        STACK_OF(X509)* received = SSL_get_peer_cert_chain(j.client.get());
        // On the client's side OpenSSL puts the server's leaf at index 0 of this stack, hence the
        // extra one: a row that expects just the intermediate must see 2, and a leaf alone must
        // see 1. The loop below shifts its index for the same reason.
        ASSERT_EQ(sk_X509_num(received), static_cast<int>(c.sent.size()) + 1);
        EXPECT_EQ(X509_cmp(sk_X509_value(received, 0), pki.server.x509()), 0);
        for (size_t i = 0; i < c.sent.size(); ++i)
            EXPECT_EQ(X509_cmp(sk_X509_value(received, static_cast<int>(i) + 1), c.sent[i]->x509()), 0) << i;
    }
}

// Loading a second certificate of the same key type into an OpenSSL context replaces the first.
// The client here gives no server name, so the order of the pairs decides, and the one listed
// first must still be served after another is appended.
TEST(ServerContext, TheFirstPairOfAKeyTypeServes) {
    const auto& pki = testPki();
    TestCert second = pki.intermediate.issue({.commonName = "second", .dnsNames = {"localhost"}});
    model::TCPListen listen = side("", "", std::nullopt);
    listen.Certs->push_back(pairOf(second, "", "second.crt"));
    ServerTls server = buildServerContext(listen);
    Joined j = connect(server, clientSending(Sends::Nothing).get());
    ASSERT_TRUE(j.accepted);
    // A borrowed pointer: get0 takes no reference, so it is valid only while the connection lives
    // and must not be freed.
    X509* served = SSL_get0_peer_certificate(j.client.get());
    EXPECT_EQ(X509_cmp(served, pki.server.x509()), 0);
}

// A name match beats list order: c.test gets c although a comes first. Without a match the first
// pair of a type the client accepts is served, which is a for RSA and c for ECDSA, since b is the
// second RSA pair and serves only its own names. So bcn.test, a common name that is not consulted,
// ends at a.
TEST(ServerContext, TheClientsServerNameChoosesAmongPairsOfOneKeyType) {
    const auto& pki = testPki();
    // a has no alternative names, so its common name counts; b's common name does not, as it has some.
    const TestCert a = pki.intermediate.issue({.commonName = "a.test", .key = KeyType::Rsa2048});
    const TestCert b = pki.intermediate.issue(
        {.commonName = "bcn.test", .dnsNames = {"b.test", "*.w.test", "f*.p.test"}, .key = KeyType::Rsa2048});
    const TestCert c = pki.intermediate.issue({.commonName = "c", .dnsNames = {"c.test"}});
    model::TCPListen listen = side("", "", std::nullopt);
    listen.Certs = std::vector{pairOf(a, "", "a.crt"), pairOf(b, "", "b.crt"), pairOf(c, "", "c.crt")};
    ServerTls server = buildServerContext(listen);
    ASSERT_TRUE(server.warnings.empty());

    enum Accepts { Both, RsaOnly, EcdsaOnly };
    struct Case {
        const char* name;  // the server name the client asks for; null: none
        // Rows whose name matches no pair restrict the client to one key type, so that a single
        // fallback is the right answer. Rows that do match allow both, to show that the name
        // decides and not the type.
        Accepts accepts;
        const TestCert* served;
    } cases[] = {
        {"b.test", Both, &b},        {"B.Test", Both, &b},        {"a.test", Both, &a},
        {"c.test", Both, &c},        {"x.w.test", Both, &b},      {nullptr, RsaOnly, &a},
        {nullptr, EcdsaOnly, &c},    {"other.test", RsaOnly, &a}, {"other.test", EcdsaOnly, &c},
        {"y.x.w.test", RsaOnly, &a},                               // a wildcard stands for one label
        {"w.test", RsaOnly, &a},     {"foo.p.test", RsaOnly, &a},  // and never for part of one
        {"bcn.test", RsaOnly, &a},
    };
    // Both versions run because they settle the certificate's type differently: TLS 1.2 through
    // the cipher suite as well as the signature algorithms, TLS 1.3 through the signature
    // algorithms alone. Equal minimum and maximum leave the client no other version.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name ? k.name : "no name") + ", accepts " + std::to_string(k.accepts) +
                         ", version " + std::to_string(version));
            SslCtxPtr client = peerContext(false);
            SSL_CTX_set_min_proto_version(client.get(), version);
            SSL_CTX_set_max_proto_version(client.get(), version);
            // A client that offers signature algorithms of one key type can be served only by a
            // certificate with such a key. TLS 1.3 lets RSA keys sign the handshake with PSS only,
            // so the RSA list needs its PSS entry for that version.
            if (k.accepts != Both) {
                const char* sigalgs =
                    k.accepts == RsaOnly ? "rsa_pss_rsae_sha256:rsa_pkcs1_sha256" : "ecdsa_secp256r1_sha256";
                ASSERT_EQ(SSL_CTX_set1_sigalgs_list(client.get(), sigalgs), 1);
            }
            SslPtr ssl = sslOf(client.get());
            if (k.name) SSL_set_tlsext_host_name(ssl.get(), k.name);
            // The server name is set on this one connection, not on the context, so the test joins
            // it directly; connect() would make a fresh connection without the name.
            Joined j = join(sslOf(server.context.get()), std::move(ssl));
            ASSERT_TRUE(j.accepted);
            EXPECT_EQ(X509_cmp(SSL_get0_peer_certificate(j.client.get()), k.served->x509()), 0);
        }
    }
}

// No handshake takes place here; only the number of further contexts in named is checked. A third
// pair for x.test adds none, because the first pairs already answer that name. With x and y of
// different types, each pair is the first of its type, yet each name needs a context of its own,
// giving 2. When x has both types and y repeats RSA, only y.test is left over, giving 1.
TEST(ServerContext, FurtherContextsOnlyForNamesTheFirstPairsCannotServe) {
    const auto& pki = testPki();
    auto leaf = [&](const char* name, KeyType key) {
        return pki.intermediate.issue({.commonName = name, .dnsNames = {name}, .key = key});
    };
    const TestCert xRsa = leaf("x.test", KeyType::Rsa2048), xEc = leaf("x.test", KeyType::EcP256),
                   xEcAgain = leaf("x.test", KeyType::EcP256), yRsa = leaf("y.test", KeyType::Rsa2048);
    struct Case {
        const char* name;
        std::vector<const TestCert*> pairs;
        size_t further;
    } cases[] = {
        {"one pair", {&xRsa}, 0},
        {"one name, one pair of each type", {&xRsa, &xEc}, 0},
        {"one name, a second pair of a type", {&xEc, &xRsa, &xEcAgain}, 0},
        // The first pairs of each type together would answer x.test with y's certificate now and then.
        {"two names, one pair of each type", {&xEc, &yRsa}, 2},
        {"a second name of a type the first has", {&xRsa, &xEc, &yRsa}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::TCPListen listen = side("", "", std::nullopt);
        // The pair that side() put in has to go, or it would take part in the count as a first
        // pair.
        listen.Certs->clear();
        for (const TestCert* pair : c.pairs) listen.Certs->push_back(pairOf(*pair, "", "pair.crt"));
        EXPECT_EQ(buildServerContext(listen).named.size(), c.further);
    }
}

// Each row expects what the client lists last, so a server that followed the client's preference
// would fail it. In the custom suites row the server puts AES-128 first while the client prefers
// AES-256, and AES-128 must win. In the groups row the client prefers P-256 and the server P-384,
// so a 384-bit key is expected.
TEST(ServerContext, TheServersOrderOfSuitesAndGroupsDecides) {
    initCipherSuiteNames();
    const auto& pki = testPki();
    struct Case {
        const char* name;
        const char* custom;
        const char* clientSuites;  // in the client's order of preference
        const char* clientGroups;
        uint16_t suite;
        int groupBits;
    } cases[] = {
        {"default list: static RSA CBC first in the client's list", "",
         "AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384", "P-256", 0xC030,
         256},
        {"default list: a client of CBC suites only", "", "AES256-SHA:ECDHE-RSA-AES128-SHA", "P-256", 0xC013, 256},
        {"custom suites", "ciphersuites: ecdhe_rsa-aes_128_gcm_sha256, ecdhe_rsa-aes_256_gcm_sha384",
         "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "P-256", 0xC02F, 256},
        {"custom groups", "curvepreferences: p384, p256", "ECDHE-RSA-AES256-GCM-SHA384", "P-256:P-384", 0xC030, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::TCPListen listen = side("", "", std::nullopt);
        // The suites in the table authenticate with RSA, so the pair has to hold an RSA key.
        listen.Certs = std::vector{pairOf(pki.serverRsa, pki.intermediate.certPem(), "rsa.crt")};
        listen.Custom = c.custom;
        ServerTls server = buildServerContext(listen);
        ASSERT_FALSE(server.invalidSettings);
        SslCtxPtr client = peerContext(false);
        // The cipher list set below governs TLS 1.2 and earlier only. Left to negotiate 1.3, the
        // handshake would pick a suite outside the table.
        SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
        ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.clientSuites), 1);
        ASSERT_EQ(SSL_CTX_set1_groups_list(client.get(), c.clientGroups), 1);
        Joined j = connect(server, client.get());
        ASSERT_TRUE(j.accepted);
        // OpenSSL's id carries a prefix above the two bytes used on the wire, so 0x0300C030 has to
        // be masked to compare equal to 0xC030.
        EXPECT_EQ(SSL_CIPHER_get_id(SSL_get_current_cipher(j.client.get())) & 0xFFFF, c.suite);
        EVP_PKEY* key = nullptr;
        // Seen from the client, the peer's temporary key is the server's ephemeral one, and its
        // size reveals the group chosen. The call hands over a reference that must be freed, and
        // the EXPECT after it lets the free run even when the size is wrong.
        ASSERT_EQ(SSL_get_peer_tmp_key(j.client.get(), &key), 1);
        EXPECT_EQ(EVP_PKEY_bits(key), c.groupBits);
        EVP_PKEY_free(key);
    }
}

TEST(ServerContext, UnusableWithoutCertificatesAndRefusedSettingsAreReported) {
    model::TCPListen listen = side("", "", std::nullopt);
    listen.Certs = std::vector{pairOf(testPki().server, "", "bad.crt")};
    // An empty key makes the only pair fail. One bad pair among good ones is just a warning, but
    // with none left the warning comes together with unusable.
    listen.Certs->at(0).KeyPem = "";
    ServerTls server = buildServerContext(listen);
    EXPECT_EQ(server.warnings.size(), 1u);
    ASSERT_TRUE(server.unusable);
    EXPECT_EQ(server.unusable->text(), "tls: no server certificate could be loaded");

    // Starting again from a loadable pair leaves the custom text as the only thing to refuse. Its
    // first setting is a known one, and the error names the second.
    listen = side("", "", std::nullopt);
    listen.Custom = "minversion: tls1.2; foo: bar";
    server = buildServerContext(listen);
    ASSERT_TRUE(server.invalidSettings);
    EXPECT_EQ(server.invalidSettings->text(), "Unknown custom setting: \"foo\"");
}

// The answer comes from the settings alone, with no context built. A pin check makes a side want
// certificates even when the mode is empty, in line with the handshakes above; "Cert" is not that
// check, whereas the mode itself ignores case.
TEST(ServerContext, WhichSidesWantClientCertificates) {
    struct Case {
        const char* auth;
        const char* verify;
        bool wants;
    } cases[] = {{"", "", false},        {"no", "", false},  {"bogus", "Cert", false},
                 {"request", "", true},  {"Any", "", true},  {"optional", "", true},
                 {"required", "", true}, {"", "cert", true}, {" required", "", false}};
    for (const Case& c : cases)
        EXPECT_EQ(wantsClientCertificates({.ClientAuth = c.auth, .ClientVerify = c.verify}), c.wants)
            << c.auth << "/" << c.verify;
    // Lower-casing covers Unicode letters: İ is a capital i, and Ä is no a.
    EXPECT_EQ(clientAuthMode("REQU\xc4\xb0RED"), ClientAuth::RequireAndVerify);
    // The two escaped bytes are one letter in UTF-8. It lower-cases to ä, which still differs from
    // a, so the word does not become "any".
    EXPECT_EQ(clientAuthMode("\xc3\x84NY"), ClientAuth::None);
}

}  // namespace
}  // namespace vq::tls
