// Custom TLS settings: the settings string, and what a context configured from it negotiates.
#include "tls/custom.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/certs.hpp"
#include "tls/keypair.hpp"

namespace vq::tls {
namespace {

// Checks TLS settings in two stages: applyCustom turns a settings string into a TlsSettings, and
// applyToContext carries that into an OpenSSL context. The string cases compare the resulting
// struct and error text. The later tests build server and client contexts, run a handshake between
// them over a socket pair in a single thread, and look at the version, suite, protocol name,
// curve, session reuse or chain that results. The fixture calls initCipherSuiteNames once, before
// its first test parses a string.
class Custom : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initCipherSuiteNames(); }
};

using Protos = std::vector<std::string>;
using Numbers = std::vector<uint16_t>;

TEST_F(Custom, WholeStrings) {
    struct Case {
        std::string custom;
        TlsSettings want;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {"", {}, ""},
        {"  ; ;;", {}, ""},
        {"MaxVersion : TLS1.2", {.maxVersion = 0x0303}, ""},
        {"maxversion: tls1.4", {}, "Invalid custom setting: \"maxVersion: tls1.4\""},
        {"maxversion: tls12", {}, "Invalid custom setting: \"maxVersion: tls12\""},
        {"minversion: ssl3.0", {.minVersion = 0x0300}, ""},
        {"minversion: TLS1.1x", {}, "Invalid custom setting: \"minVersion: TLS1.1x\""},
        {"sessionticketsdisabled: TRUE", {}, "Invalid custom setting: \"SessionTicketsDisabled: TRUE\""},
        {"sessionticketsdisabled: true", {.sessionTicketsDisabled = true}, ""},
        {"SessionTicketsDisabled:false", {.sessionTicketsDisabled = false}, ""},
        {"dynamicrecordsizingdisabled: true", {.dynamicRecordSizingDisabled = true}, ""},
        {"dynamicrecordsizingdisabled: yes", {}, "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\""},
        {"ciphersuites: ECDHE_RSA-AES_128_GCM_SHA256, rsa-aes_128_cbc_sha", {.cipherSuites = Numbers{49199, 47}}, ""},
        {"ciphersuites: rsa-aes_128_cbc", {}, "Invalid custom setting: \"cipherSuites: rsa-aes_128_cbc\""},
        {"ciphersuites:", {}, "Invalid custom setting: \"cipherSuites: \""},
        {"ciphersuites: rsa-aes_128_cbc_sha, RSA-Nope ,x", {}, "Invalid custom setting: \"cipherSuites: rsa-nope\""},
        {"ciphersuites: rsa-rc4_128_sha,rsa-rc4_128_sha", {.cipherSuites = Numbers{5, 5}}, ""},
        {"curvepreferences: X25519, p256", {.curvePreferences = Numbers{29, 23}}, ""},
        {"curvepreferences: P-256", {}, "Invalid custom setting: \"CurvePreferences: P-256\""},
        {"curvepreferences: p384, P521,p384", {.curvePreferences = Numbers{24, 25, 24}}, ""},
        {"nextprotos: h2, smtp", {.nextProtos = Protos{"h2", "smtp"}}, ""},
        {"nextprotos:", {.nextProtos = Protos{""}}, ""},
        {"NextProtos: H2,,a:b ", {.nextProtos = Protos{"H2", "", "a:b"}}, ""},
        {"foo: bar", {}, "Unknown custom setting: \"foo\""},
        {"Foo Bar: x", {}, "Unknown custom setting: \"foo bar\""},
        // Keys and keywords are lower-cased as Unicode text: İ (U+0130) is a capital i, Ä is lower-cased in
        // the message.
        {"MAXVERS\xc4\xb0ON: TLS1.2", {.maxVersion = 0x0303}, ""},
        {"\xc3\x84rger: x", {}, "Unknown custom setting: \"\xc3\xa4rger\""},
        {"ciphersuites: ECDHE_RSA-AES_128_GCM_SHA256, \xc3\x84",
         {},
         "Invalid custom setting: \"cipherSuites: \xc3\xa4\""},
        {":x", {}, "Unknown custom setting: \"\""},
        {"maxversion: tls1.3; bogus; minversion: tls1.2", {.maxVersion = 0x0304, .minVersion = 0x0303}, ""},
        {"minversion: tls1.2; foo: 1; maxversion: tls1.3", {.minVersion = 0x0303}, "Unknown custom setting: \"foo\""},
        {"ciphersuites: rsa-aes_128_cbc_sha; ciphersuites: rsa-aes_256_cbc_sha", {.cipherSuites = Numbers{53}}, ""},
        // The failing item leaves the earlier value of its own setting alone.
        {"ciphersuites: rsa-aes_128_cbc_sha; ciphersuites: rsa-aes_256_cbc_sha, no",
         {.cipherSuites = Numbers{47}},
         "Invalid custom setting: \"cipherSuites: no\""},
    };
    for (const Case& c : cases) {
        TlsSettings got;
        Status err = applyCustom(c.custom, got);
        EXPECT_EQ(err ? err->text() : "", c.error) << c.custom;
        EXPECT_TRUE(got == c.want) << c.custom;
    }
}

// ---- What a configured context negotiates, over a socket pair, both ends driven from this thread ----

SslCtxPtr context(bool server, std::string_view custom, const vqtest::TestCert* cert = nullptr) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    EXPECT_TRUE(ctx);
    if (cert) {
        // The server's own certificate comes first and the intermediate after it, the order in
        // which TLS sends a chain. ServerSendsTheWholeChain depends on the intermediate being
        // here.
        Result<KeyPair> pair =
            X509KeyPair(cert->certPem() + vqtest::testPki().intermediate.certPem(), cert->keyPkcs8Pem(), "");
        EXPECT_TRUE(pair.ok());
        // The check above does not stop the function, so a failed result must not be dereferenced
        // here.
        if (pair.ok()) {
            EXPECT_EQ(useKeyPair(ctx.get(), *pair), std::nullopt);
        }
    }
    TlsSettings settings;
    // Settings take the same route as in real use, through the string parser. A failure is
    // recorded, but the context is still returned.
    EXPECT_EQ(applyCustom(custom, settings), std::nullopt) << custom;
    Status err = applyToContext(ctx.get(), settings, server);
    EXPECT_EQ(err, std::nullopt) << custom << ": " << (err ? err->text() : "");
    return ctx;
}

// The constructor runs the complete handshake, and ok tells whether both ends finished. The other
// methods work on an established connection, so check ok before calling them.
struct Connection {
    struct Fds {
        int fd[2] = {-1, -1};
        ~Fds() {
            for (int f : fd)
                if (f >= 0) ::close(f);
        }
    } fds;  // declared first, closed last
    SslPtr client, server;
    bool ok = false;

    // Pumps both handshakes until both finish or one fails; every round moves at least one flight.
    Connection(SSL_CTX* serverCtx, SSL_CTX* clientCtx, SSL_SESSION* session = nullptr) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.fd), 0);
        // Lets one thread drive both ends. A blocking handshake would wait for an answer that the
        // other end, driven by the same thread, never gets a turn to send.
        for (int f : fds.fd) ::fcntl(f, F_SETFL, O_NONBLOCK);
        server.reset(SSL_new(serverCtx));
        client.reset(SSL_new(clientCtx));
        // SSL_set_fd does not hand over the descriptor: freeing the SSL object leaves it open, and
        // Fds closes it.
        SSL_set_fd(server.get(), fds.fd[0]);
        SSL_set_fd(client.get(), fds.fd[1]);
        SSL_set_accept_state(server.get());
        SSL_set_connect_state(client.get());
        // Has to come before the first handshake step, because the client offers the session in
        // its opening message.
        if (session) SSL_set_session(client.get(), session);
        bool done[2] = {false, false};
        // The limit is there so that two ends waiting for each other leave ok false instead of
        // hanging the test.
        for (int round = 0; round < 50 && !(done[0] && done[1]); ++round) {
            // The client goes first, as it sends the opening message. One end can finish a round
            // before the other, which is why a finished end is skipped while the other still gets
            // its turns.
            for (int i = 0; i < 2; ++i) {
                SSL* ssl = i == 0 ? client.get() : server.get();
                if (done[i]) continue;
                int r = SSL_do_handshake(ssl);
                // Must directly follow the handshake call, since it judges the result together
                // with the thread's error queue.
                int e = SSL_get_error(ssl, r);
                if (r == 1)
                    done[i] = true;
                else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    // Some cases fail on purpose. Errors left in the queue could make
                    // SSL_get_error report a later, harmless "want read" as a failure.
                    ERR_clear_error();
                    return;
                }
            }
        }
        ok = done[0] && done[1];
    }

    // One byte from the server to the client, which also makes the client take in TLS 1.3 session tickets.
    SSL_SESSION* sessionAfterData() {
        EXPECT_EQ(SSL_write(server.get(), "x", 1), 1);
        char c = 0;
        // A read may take in a ticket record and find no data yet on the non-blocking socket, so
        // it is repeated a limited number of times.
        for (int round = 0; round < 10 && SSL_read(client.get(), &c, 1) != 1; ++round) {
        }
        EXPECT_EQ(c, 'x');
        // The get1 form adds a reference: the caller must free the session, and may use it after
        // this connection is gone.
        return SSL_get1_session(client.get());
    }

    // Gives an empty string when no protocol was agreed. The name has no terminating zero, so its
    // length must be passed along.
    std::string alpn() const {
        const unsigned char* p = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(client.get(), &p, &len);
        return std::string(reinterpret_cast<const char*>(p), len);
    }
    // Seen from the client, the peer's temporary key is the server's key exchange key, and its
    // size tells the curve: 384 for P-384, 521 for P-521. 0 means there was no such key. The
    // caller owns the key it is given and frees it.
    int groupBits() const {
        EVP_PKEY* key = nullptr;
        if (SSL_get_peer_tmp_key(client.get(), &key) != 1) return 0;
        int bits = EVP_PKEY_bits(key);
        EVP_PKEY_free(key);
        return bits;
    }
};

TEST_F(Custom, ContextsNegotiateWhatTheSettingsSay) {
    const auto& pki = vqtest::testPki();
    struct Case {
        const char* name;
        std::string server, client;
        bool ok;
        int version = 0;      // 0: not checked
        uint16_t cipher = 0;  // 0: not checked
        std::string alpn;
        int groupBits = 0;  // 0: not checked
        bool rsa = true;    // an RSA server certificate, else EC (whose TLS 1.0 handshakes need signatures)
    };
    const Case cases[] = {
        {"library defaults", "", "", true, TLS1_3_VERSION},
        {"bounds, suites, curve and protocols",
         "ciphersuites: ecdhe_rsa-aes_128_gcm_sha256, ecdhe_rsa-aes_256_gcm_sha384; nextprotos: h2, http/1.1",
         "maxversion: tls1.2; ciphersuites: ecdhe_rsa-aes_256_gcm_sha384; curvepreferences: p384;"
         "nextprotos: http/1.1, h2",
         true, TLS1_2_VERSION, 0xC030, "h2", 384},
        {"no common suite below TLS 1.3", "maxversion: tls1.2; ciphersuites: ecdhe_rsa-aes_128_gcm_sha256",
         "ciphersuites: ecdhe_rsa-aes_256_gcm_sha384", false},
        {"TLS 1.3 suites stay the library's", "", "ciphersuites: rsa-aes_128_cbc_sha", true, TLS1_3_VERSION},
        {"server curve preference", "curvepreferences: p521", "", true, TLS1_3_VERSION, 0, "", 521},
        {"no common protocol name", "nextprotos: h2", "nextprotos: smtp", false},
        {"client without protocol names", "nextprotos: h2", "", true, TLS1_3_VERSION, 0, ""},
        // Empty names stay in the lists; no client can offer one, so they never match and are not offered.
        {"empty names around the client's", "nextprotos: h2", "nextprotos: , smtp,,h2,", true, TLS1_3_VERSION, 0, "h2"},
        {"empty names around the server's", "nextprotos: ,h2,", "nextprotos: h2", true, TLS1_3_VERSION, 0, "h2"},
        {"a client with only an empty name offers none", "nextprotos: h2", "nextprotos:", true, TLS1_3_VERSION, 0, ""},
        {"a server with only an empty name accepts no offer", "nextprotos:", "nextprotos: h2", false},
        {"a server with only an empty name serves a client that offers none", "nextprotos:", "", true, TLS1_3_VERSION,
         0, ""},
        {"TLS 1.0 when both bounds ask", "minversion: tls1.0", "maxversion: tls1.0", true, TLS1_VERSION, 0, "", 0,
         false},
        {"a minimum of SSL 3.0 allows the lowest version", "minversion: ssl3.0", "maxversion: tls1.0", true,
         TLS1_VERSION, 0, "", 0, false},
        // A maximum is never raised: without SSL 3.0 in the library no version is left on that side.
        {"a client at most SSL 3.0", "minversion: ssl3.0", "maxversion: ssl3.0", false},
        {"a server at most SSL 3.0", "maxversion: ssl3.0", "minversion: ssl3.0", false},
        {"a server at most SSL 3.0, client default", "maxversion: ssl3.0", "", false},
        {"TLS 1.1 refused by a default server", "", "maxversion: tls1.1", false, 0, 0, "", 0, false},
        {"bounds that do not meet", "minversion: tls1.3", "maxversion: tls1.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SslCtxPtr server = context(true, c.server, c.rsa ? &pki.serverRsa : &pki.server);
        SslCtxPtr client = context(false, c.client);
        Connection conn(server.get(), client.get());
        ASSERT_EQ(conn.ok, c.ok);
        if (!c.ok) continue;
        if (c.version) {
            EXPECT_EQ(SSL_version(conn.client.get()), c.version);
        }
        if (c.cipher) {
            EXPECT_EQ(SSL_CIPHER_get_id(SSL_get_current_cipher(conn.client.get())) & 0xFFFF, c.cipher);
        }
        EXPECT_EQ(conn.alpn(), c.alpn);
        if (c.groupBits) {
            EXPECT_EQ(conn.groupBits(), c.groupBits);
        }
    }
}

// Covers TLS 1.2 and 1.3, which deliver tickets differently. With OpenSSL's no-ticket option
// alone, a server can still resume from its session cache, so the false cases ask for more than
// the absence of tickets.
TEST_F(Custom, SessionTicketsDisabledStopsResumption) {
    const auto& pki = vqtest::testPki();
    struct Case {
        std::string server, client;
        bool resumed;
    };
    const Case cases[] = {
        {"", "maxversion: tls1.2", true},
        {"sessionticketsdisabled: true", "maxversion: tls1.2", false},
        {"", "", true},
        {"sessionticketsdisabled: false", "", true},
        {"sessionticketsdisabled: true", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " / " + c.client);
        SslCtxPtr server = context(true, c.server, &pki.server);
        SslCtxPtr client = context(false, c.client);
        Connection first(server.get(), client.get());
        ASSERT_TRUE(first.ok);
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(first.sessionAfterData(), SSL_SESSION_free);
        // Uses the same two contexts as the first connection, since the server's ticket keys and
        // session cache live in its context; a new one could not resume.
        Connection second(server.get(), client.get(), session.get());
        // Refusing a session is no failure: the ends fall back to a full handshake, so this must
        // succeed in the false cases as well.
        ASSERT_TRUE(second.ok);
        EXPECT_EQ(SSL_session_reused(second.client.get()) == 1, c.resumed);
    }
}

TEST_F(Custom, ServerSendsTheWholeChain) {
    const auto& pki = vqtest::testPki();
    SslCtxPtr server = context(true, "", &pki.server);
    SslCtxPtr client = context(false, "");
    // The client trusts the root alone, so it can build the chain just when the server sends the
    // intermediate along with its own certificate.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), pki.root.x509());
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
    Connection conn(server.get(), client.get());
    ASSERT_TRUE(conn.ok);
    EXPECT_EQ(SSL_get_verify_result(conn.client.get()), X509_V_OK);
}

TEST_F(Custom, SettingsTheLibraryCannotHonour) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    TlsSettings settings{.nextProtos = Protos{"h2", std::string(256, 'x')}};
    Status err = applyToContext(ctx.get(), settings, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "tls: invalid application protocol name \"" + std::string(256, 'x') + "\"");
    // A server only matches names, so a name no client can offer is harmless there.
    SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(applyToContext(serverCtx.get(), settings, true), std::nullopt);

    // RC4 and 3DES are compiled out of this library: a list of only those leaves nothing to offer.
    SslPtr probe(SSL_new(ctx.get()));
    const unsigned char rc4[2] = {0x00, 0x05}, des3[2] = {0x00, 0x0A};
    if (SSL_CIPHER_find(probe.get(), rc4) || SSL_CIPHER_find(probe.get(), des3)) GTEST_SKIP() << "library has RC4/3DES";
    err = applyToContext(ctx.get(), {.cipherSuites = Numbers{5, 10}}, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "tls: none of the configured cipher suites is available in this TLS library");
    EXPECT_EQ(applyToContext(ctx.get(), {.cipherSuites = Numbers{5, 0xC030, 10, 47}}, false), std::nullopt);
    std::vector<uint32_t> ids;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        uint32_t id = SSL_CIPHER_get_id(sk_SSL_CIPHER_value(list, i)) & 0xFFFF;
        if ((id & 0xFF00) != 0x1300) ids.push_back(id);  // TLS 1.3 suites are the library's
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0xC030, 0x002F}));
}

}  // namespace
}  // namespace vq::tls
