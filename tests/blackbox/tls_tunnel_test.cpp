// TLS tunnels through the real binary on loopback, with Python's ssl module and the openssl command as
// peers: client authentication, the pin check, verification of backends, custom settings as a client
// sees them, the start checks and aborts, and bulk data through TLS on either side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "support/certs.hpp"
#include "support/daemon.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/procinfo.hpp"
#include "support/tls_peers.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

const TestCert& selfSignedServer() {
    static const TestCert c =
        TestCert::selfSigned({.commonName = "localhost", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    return c;
}

// The test certificates as files. A certificate file holds its leaf and, after it, the certificates
// its name lists.
struct PkiFiles {
    explicit PkiFiles(const TempDir& dir) {
        const auto& pki = testPki();
        const std::string intermediatePem = pki.intermediate.certPem();
        root = dir.write("root.crt", pki.root.certPem());
        intermediate = dir.write("intermediate.crt", intermediatePem);
        clientLeaf = dir.write("client-leaf.crt", pki.client.certPem());
        otherLeaf = dir.write("other-leaf.crt", pki.otherClient.certPem());
        server = pki.server.write(dir, "server", intermediatePem);
        client = pki.client.write(dir, "client", intermediatePem);
        other = pki.otherClient.write(dir, "other", intermediatePem);
        strangerAlone = pki.stranger.write(dir, "stranger");
        strangerWithIntermediate = pki.stranger.write(dir, "stranger+intermediate", intermediatePem);
        clientWithOther = pki.client.write(dir, "client+other", intermediatePem + pki.otherClient.certPem());
        selfServer = selfSignedServer().write(dir, "self");
    }
    std::string root, intermediate, clientLeaf, otherLeaf;
    TestCert::Files server, client, other, strangerAlone, strangerWithIntermediate, clientWithOther, selfServer;
};

// A pair with its PEM text written into the configuration, for the daemon copy, which loads no files.
Json embeddedPair(const std::string& name, const std::string& certPem, const std::string& keyPem) {
    return {{"cert", name}, {"cert_pem", certPem}, {"key_pem", keyPem}};
}
Json embeddedItem(const std::string& name, const std::string& pem) { return {{"cert", name}, {"cert_pem", pem}}; }

// A tunnel to the backend port. Its dial limit is generous: a loaded test machine may be slow to
// answer, and no test here waits for it.
TunnelEntry tunnelTo(int backendPort) { return {.connectPort = backendPort, .timeout = 20}; }

std::string peerScript() { return std::string(VQ_SOURCE_DIR) + "/tests/blackbox/tls_peer.py"; }

// Runs the Python TLS client against a tunnel; what it saw.
Json pyClient(int port, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {findProgram("python3"), peerScript(), "client", "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run({.argv = argv});
    try {
        return Json::parse(r.out);
    } catch (const Json::exception&) {
        return {{"handshake", false}, {"reply", ""}, {"error", "no report: " + r.err}};
    }
}
// Runs Python TLS clients all at once (each is a process of its own); what each saw, in order.
struct Attempt {
    int port;
    std::vector<std::string> args;
};
std::vector<Json> pyClients(const std::vector<Attempt>& attempts) {
    std::vector<Json> seen(attempts.size());
    std::vector<std::thread> running;
    for (size_t i = 0; i < attempts.size(); ++i)
        running.emplace_back([&, i] { seen[i] = pyClient(attempts[i].port, attempts[i].args); });
    for (std::thread& t : running) t.join();
    return seen;
}

std::vector<std::string> withCert(const TestCert::Files& f) { return {"--cert", f.cert, "--key", f.key}; }
bool passed(const Json& seen) { return seen.value("reply", "") == "ping"; }

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) hex += {digits[byte >> 4], digits[byte & 15]};
    return hex;
}

// The Python TLS server as a backend: echoes, and reports one JSON line per connection.
class PyServer {
public:
    explicit PyServer(const TestCert::Files& cert, const std::string& ca = "") : proc_({.argv = argv(cert, ca)}) {
        if (!proc_.waitOut("\n")) throw std::runtime_error("python TLS server: " + proc_.err());
        port_ = std::stoi(proc_.out().substr(std::string("ready ").size()));
    }
    int port() const { return port_; }
    // The report of the n-th connection (from 0), waited for.
    Json report(size_t n) {
        if (!proc_.waitOutTimes("\n", static_cast<int>(n) + 2)) return {{"error", "no report"}};
        std::string out = proc_.out();
        size_t at = 0;
        for (size_t i = 0; i <= n; ++i) at = out.find('\n', at) + 1;
        return Json::parse(out.substr(at, out.find('\n', at) - at));
    }

private:
    static std::vector<std::string> argv(const TestCert::Files& cert, const std::string& ca) {
        std::vector<std::string> a = {
            findProgram("python3"), peerScript(), "server", "--cert", cert.cert, "--key", cert.key};
        if (!ca.empty()) a.insert(a.end(), {"--ca", ca});
        return a;
    }
    Background proc_;
    int port_ = 0;
};

class TlsTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        if (findProgram("python3").empty()) GTEST_SKIP() << "python3 is needed for the TLS peers";
    }
    TempDir dir;
    PkiFiles files{dir};
    LoopbackServer echo{echoHandler()};
};

TEST_F(TlsTunnel, ClientAuthenticationModes) {
    // Verifying modes without a pool cannot be configured through the files (credential loading asks for
    // CA files), so this table runs in the daemon copy, whose configuration carries the PEM text itself.
    const auto& pki = testPki();
    const char* modes[] = {"no", "request", "any", "optional", "required"};
    std::vector<TunnelEntry> tunnels;
    for (const char* mode : modes) {
        for (bool pool : {true, false}) {
            TunnelEntry t = tunnelTo(echo.port());
            t.listen["certs"] = {embeddedPair("server.crt", pki.server.certPem() + pki.intermediate.certPem(),
                                              pki.server.keyPkcs8Pem())};
            t.listen["client-auth"] = mode;
            if (pool) t.listen["ca_pem"] = {embeddedItem("root.crt", pki.root.certPem())};
            tunnels.push_back(t);
        }
    }
    TunnelDaemon d(tunnels, {"--mono"}, TunnelDaemon::Copy);
    ASSERT_TRUE(d.ready(tunnels)) << d.proc().err();

    enum Sends { Nothing, Trusted, Stranger };
    // Accepted? For each mode: {pool present, pool absent} x {nothing, trusted, stranger}.
    const bool expected[5][2][3] = {
        {{true, true, true}, {true, true, true}},       // no
        {{true, true, true}, {true, true, true}},       // request
        {{false, true, true}, {false, true, true}},     // any
        {{true, true, false}, {true, false, false}},    // optional: the system's trust knows no test CA
        {{false, true, false}, {false, false, false}},  // required
    };
    const std::vector<std::string> sent[3] = {{}, withCert(files.client), withCert(files.strangerAlone)};
    std::vector<Attempt> attempts;
    for (size_t m = 0; m < 5; ++m)
        for (int pool = 0; pool < 2; ++pool)
            for (Sends sends : {Nothing, Trusted, Stranger})
                attempts.push_back({tunnels[m * 2 + pool].listenPort, sent[sends]});
    std::vector<Json> seen = pyClients(attempts);
    for (size_t i = 0; i < seen.size(); ++i) {
        const size_t m = i / 6, pool = i / 3 % 2, sends = i % 3;
        EXPECT_EQ(passed(seen[i]), expected[m][pool][sends]) << modes[m] << (pool == 0 ? " with pool" : " without pool")
                                                             << ", sends " << sends << ": " << seen[i].dump();
    }
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");  // failed handshakes say nothing
}

TEST_F(TlsTunnel, PinCheckAdmitsOnlyWhatAClientProves) {
    auto pinned = [&](const char* auth, std::vector<std::string> ca) {
        TunnelEntry t = tunnelTo(echo.port());
        t.listen = {{"certs", {certPair(files.server)}}, {"client-auth", auth}, {"client-verify", "cert"}, {"ca", ca}};
        return t;
    };
    std::vector<TunnelEntry> tunnels = {
        pinned("required", {files.root, files.clientLeaf}),
        pinned("required", {files.root, files.intermediate}),
        pinned("request", {files.intermediate}),
        pinned("required", {files.root, files.otherLeaf}),
        pinned("", {files.clientLeaf}),  // no mode: asks all the same, so the check runs
        pinned("no", {files.clientLeaf}),
    };
    TunnelDaemon d(tunnels);
    ASSERT_TRUE(d.ready(tunnels)) << d.proc().err();
    struct Case {
        const char* what;
        size_t tunnel;
        std::vector<std::string> args;
        bool accepted;
    } cases[] = {
        {"pinned leaf", 0, withCert(files.client), true},
        {"verified but not pinned", 0, withCert(files.other), false},
        {"pinned intermediate on the verified chain", 1, withCert(files.client), true},
        {"pinned intermediate that signed the leaf", 2, withCert(files.client), true},
        {"no certificate", 2, {}, false},
        {"throw-away leaf with the pinned intermediate appended", 2, withCert(files.strangerWithIntermediate), false},
        {"trusted leaf with a pinned leaf appended", 3, withCert(files.clientWithOther), false},
        {"the pinned leaf itself", 3, withCert(files.other), true},
        {"no mode, pinned leaf", 4, withCert(files.client), true},
        {"no mode, no certificate", 4, {}, false},
        {"no mode, stranger", 4, withCert(files.strangerAlone), false},
        {"mode no, no certificate", 5, {}, false},
        {"mode no, pinned leaf", 5, withCert(files.client), true},
    };
    std::vector<Attempt> attempts;
    for (const Case& c : cases) attempts.push_back({tunnels[c.tunnel].listenPort, c.args});
    std::vector<Json> seen = pyClients(attempts);
    for (size_t i = 0; i < attempts.size(); ++i)
        EXPECT_EQ(passed(seen[i]), cases[i].accepted) << cases[i].what << ": " << seen[i].dump();
}

TEST_F(TlsTunnel, AListenerWithoutCertificatesCannotAuthenticateClients) {
    TunnelEntry asks = tunnelTo(echo.port()), pins = tunnelTo(echo.port()), plain = tunnelTo(echo.port());
    asks.listen = {{"client-auth", "Required"}, {"ca", {files.root}}};
    pins.listen = {{"client-verify", "cert"}, {"ca", {files.clientLeaf}}};
    const std::string cause = "client authentication needs server certificates, and the listening side has none";
    {
        TunnelDaemon d({asks, pins, plain});
        ASSERT_TRUE(d.ready({plain})) << d.proc().err();
        ASSERT_TRUE(d.proc().waitErr(startWarning(pins, cause))) << d.proc().err();
        EXPECT_TRUE(d.proc().waitErr(startWarning(asks, cause))) << d.proc().err();
        EXPECT_EQ(roundTrip(plain.listenPort, "plain"), "plain");
    }
    TunnelDaemon alone({asks});
    EXPECT_EQ(alone.proc().wait(10s), 4);
    // The start's success line comes from another thread than the tunnel's, so it may come between.
    const std::string err = alone.proc().err();
    const size_t refused = err.find(startWarning(asks, cause));
    EXPECT_NE(refused, std::string::npos) << err;
    EXPECT_NE(err.find("ABORTED: No tunnels were activated.\n", refused), std::string::npos) << err;
}

TEST_F(TlsTunnel, BackendVerificationAndTheServerName) {
    PyServer usual(files.server), self(files.selfServer);
    auto to = [](const PyServer& s, Json connect, std::string address = "127.0.0.1") {
        connect["tls"] = true;
        TunnelEntry t = tunnelTo(s.port());
        t.connectAddress = address;
        t.connect = connect;
        return t;
    };
    std::vector<TunnelEntry> tunnels = {
        to(usual, {{"ca", {files.root}}}),                                       // 0 an IP address
        to(usual, {{"ca", {files.root}}, {"server-name", "localhost"}}),         // 1 a name over the address
        to(usual, {{"ca", {files.root}}}, "localhost"),                          // 2 a host name as address
        to(usual, {{"ca", {files.root}}, {"server-name", "other.example"}}),     // 3 a name it lacks
        to(usual, Json::object()),                                               // 4 the system's trust
        to(self, {{"server-verify", "skip"}}),                                   // 5
        to(self, {{"server-verify", "Skip"}}),                                   // 6 not skip
        to(self, {{"server-verify", "cert"}, {"ca", {files.selfServer.cert}}}),  // 7 pinned self-signed
        to(usual, {{"server-verify", "cert"}, {"ca", {files.root}}}),            // 8 verified, not pinned
    };
    TunnelDaemon d(tunnels);
    ASSERT_TRUE(d.ready(tunnels)) << d.proc().err();

    struct Case {
        size_t tunnel;
        std::string refusal;  // empty: relayed
    } cases[] = {{0, ""},
                 {1, ""},
                 {2, ""},
                 {3, "certificate verify failed: hostname mismatch"},
                 {4, "certificate verify failed: unable to get local issuer certificate"},
                 {5, ""},
                 {6, "certificate verify failed: self-signed certificate"},
                 {7, ""},
                 {8, "Failed to verify server certificate"}};
    for (const Case& c : cases) {
        const TunnelEntry& t = tunnels[c.tunnel];
        EXPECT_EQ(roundTrip(t.listenPort, "ping"), c.refusal.empty() ? "ping" : "") << c.tunnel;
        if (!c.refusal.empty()) {
            EXPECT_TRUE(d.proc().waitErr(dialWarning(t, "tls: handshake failed: " + c.refusal))) << d.proc().err();
        }
    }
    // The server name is offered for names only.
    EXPECT_EQ(usual.report(0)["name"], nullptr);
    EXPECT_EQ(usual.report(1)["name"], "localhost");
    EXPECT_EQ(usual.report(2)["name"], "localhost");
}

TEST_F(TlsTunnel, ClientCertificatesForABackendThatRequiresThem) {
    PyServer strict(files.server, files.root);
    auto to = [&](Json connect) {
        connect.update({{"tls", true}, {"ca", {files.root}}, {"server-name", "localhost"}});
        TunnelEntry t = tunnelTo(strict.port());
        t.connect = connect;
        return t;
    };
    std::vector<TunnelEntry> tunnels = {to({{"certs", {certPair(files.client)}}}), to(Json::object())};
    TunnelDaemon d(tunnels);
    ASSERT_TRUE(d.ready(tunnels)) << d.proc().err();
    for (size_t i = 0; i < tunnels.size(); ++i)
        EXPECT_EQ(roundTrip(tunnels[i].listenPort, "ping"), i == 0 ? "ping" : "") << i;
    EXPECT_EQ(strict.report(0)["peer"], "client");
    EXPECT_EQ(strict.report(1)["handshake"], false);

    // The openssl command's server too (which sends only the first certificate of a file unless told);
    // it answers each line reversed.
    int port = freePort();
    std::vector<std::string> argv = {findProgram("openssl"), "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), {"-cert", files.server.cert, "-cert_chain", files.intermediate, "-key", files.server.key});
    argv.insert(argv.end(), {"-Verify", "1", "-CAfile", files.root, "-rev", "-naccept", "1"});
    Background sserver({.argv = argv});
    ASSERT_TRUE(sserver.waitOut("ACCEPT")) << sserver.err();
    TunnelEntry viaOpenssl = to({{"certs", {certPair(files.client)}}});
    viaOpenssl.connectPort = port;
    TunnelDaemon second({viaOpenssl});
    ASSERT_TRUE(second.ready({viaOpenssl})) << second.proc().err();
    Fd conn = boundedClient(viaOpenssl.listenPort);
    sendAll(conn.get(), "ping\n");
    char reply[5];
    EXPECT_EQ(::recv(conn.get(), reply, sizeof reply, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(reply, 5), "gnip\n") << second.proc().err() << sserver.out() << sserver.err();
}

TEST_F(TlsTunnel, CustomSettingsAsTheClientSeesThem) {
    auto with = [&](const char* custom) {
        TunnelEntry t = tunnelTo(echo.port());
        t.listen = {{"certs", {certPair(files.server)}}, {"custom", custom}};
        return t;
    };
    std::vector<TunnelEntry> tunnels = {
        with("MaxVersion: TLS1.2"),
        with("maxversion: tls1.2; ciphersuites: ecdhe_ecdsa-aes_128_gcm_sha256"),
        with("nextprotos: h2, http/1.1"),
        with("curvepreferences: p384"),
    };
    TunnelDaemon d(tunnels);
    ASSERT_TRUE(d.ready(tunnels)) << d.proc().err();

    std::vector<Json> seen = pyClients({{tunnels[0].listenPort, {}},
                                        {tunnels[0].listenPort, {"--max-version", "1.3"}},
                                        {tunnels[1].listenPort, {}},
                                        {tunnels[2].listenPort, {"--alpn", "http/1.1,h2"}},
                                        {tunnels[2].listenPort, {"--alpn", "spdy/3,http/1.1"}},
                                        {tunnels[2].listenPort, {"--alpn", "spdy/3"}}});
    EXPECT_EQ(seen[0]["version"], "TLSv1.2") << seen[0].dump();
    EXPECT_EQ(seen[1]["version"], "TLSv1.2") << seen[1].dump();
    EXPECT_EQ(seen[2]["cipher"], "ECDHE-ECDSA-AES128-GCM-SHA256") << seen[2].dump();
    EXPECT_EQ(seen[3]["alpn"], "h2") << seen[3].dump();
    EXPECT_EQ(seen[4]["alpn"], "http/1.1") << seen[4].dump();
    EXPECT_FALSE(passed(seen[5])) << seen[5].dump();

    RunResult s = run({.argv = {findProgram("openssl"), "s_client", "-connect",
                                "127.0.0.1:" + std::to_string(tunnels[3].listenPort), "-groups", "X25519:P-384"},
                       .input = ""});
    EXPECT_NE(s.out.find("Server Temp Key: ECDH, secp384r1, 384 bits"), std::string::npos) << s.out << s.err;
}

TEST_F(TlsTunnel, SessionsResumeWhicheverThreadServesTheConnection) {
    TunnelEntry single = tunnelTo(echo.port());
    single.listen = {{"certs", {certPair(files.server)}}};
    // A client that names the second RSA pair's server is served from a context of that pair's own.
    const auto& pki = testPki();
    const TestCert a = pki.intermediate.issue({.commonName = "a", .dnsNames = {"a.test"}, .key = KeyType::Rsa2048});
    const TestCert b = pki.intermediate.issue({.commonName = "b", .dnsNames = {"b.test"}, .key = KeyType::Rsa2048});
    const TestCert c = pki.intermediate.issue({.commonName = "c", .dnsNames = {"c.test"}});
    TunnelEntry named = tunnelTo(echo.port());
    named.listen = {{"certs", {certPair(a.write(dir, "a")), certPair(b.write(dir, "b")), certPair(c.write(dir, "c"))}}};
    // Settings that turn session tickets off close every way to resume, the shared cache included.
    TunnelEntry closed = tunnelTo(echo.port());
    closed.listen = {{"certs", {certPair(files.server)}}, {"custom", "sessionticketsdisabled: true"}};
    TunnelDaemon d({single, named, closed});
    ASSERT_TRUE(d.ready({single, named, closed})) << d.proc().err();
    // Connections go to the threads in turn: enough of them to meet every thread of a large machine.
    // Without tickets a session resumes only from the server's cache.
    const int again = 2 * static_cast<int>(std::thread::hardware_concurrency());
    struct Case {
        const TunnelEntry& tunnel;
        std::vector<std::string> args;
        const TestCert& served;
        bool resumes = true;
    } cases[] = {
        {single, {"--max-version", "1.3"}, pki.server},
        {single, {"--max-version", "1.2"}, pki.server},
        {single, {"--max-version", "1.2", "--no-tickets"}, pki.server},
        {named, {"--max-version", "1.3", "--name", "b.test"}, b},
        {named, {"--max-version", "1.2", "--no-tickets", "--name", "b.test"}, b},
        {closed, {"--max-version", "1.3"}, pki.server, false},
        {closed, {"--max-version", "1.2", "--no-tickets"}, pki.server, false},
    };
    for (Case& k : cases) {
        std::string label;
        for (const std::string& arg : k.args) label += arg + " ";
        SCOPED_TRACE(label);
        k.args.insert(k.args.end(), {"--resume", std::to_string(again)});
        Json seen = pyClient(k.tunnel.listenPort, k.args);
        ASSERT_TRUE(seen.contains("resumed")) << seen.dump();
        EXPECT_EQ(seen["resumed"], Json(std::vector<bool>(static_cast<size_t>(again), k.resumes)));
        EXPECT_EQ(seen["served"], hexOf(k.served.certDer()));
    }
}

TEST_F(TlsTunnel, ManyPairsOnOneListenerEachServeTheirOwnNameOnEveryThread) {
    // Every pair has names of its own, so each is a context of its own that all threads share.
    constexpr int kPairs = 200;
    const auto& pki = testPki();
    std::vector<TestCert> certs;
    Json pairs = Json::array();
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = "h" + std::to_string(i) + ".test";
        certs.push_back(pki.intermediate.issue({.commonName = name, .dnsNames = {name}}));
        pairs.push_back(certPair(certs.back().write(dir, "h" + std::to_string(i))));
    }
    TunnelEntry many = tunnelTo(echo.port());
    many.listen = {{"certs", pairs}};
    TunnelDaemon d({many});
    ASSERT_TRUE(d.ready({many})) << d.proc().err();
    struct Case {
        std::vector<std::string> args;
        const TestCert& served;
    } cases[] = {
        {{"--name", "h0.test"}, certs[0]},
        {{"--name", "h117.test"}, certs[117]},
        {{"--name", "h199.test"}, certs[199]},
        {{"--name", "nobody.test"}, certs[0]},
        {{}, certs[0]},
    };
    // Connections go to the threads in turn: each case comes once per thread of a large machine.
    const size_t rounds = std::thread::hardware_concurrency();
    std::vector<Attempt> attempts;
    for (size_t round = 0; round < rounds; ++round)
        for (const Case& k : cases) attempts.push_back({many.listenPort, k.args});
    const std::vector<Json> seen = pyClients(attempts);
    for (size_t i = 0; i < seen.size(); ++i) {
        const Case& k = cases[i % std::size(cases)];
        SCOPED_TRACE(k.args.empty() ? std::string("no name") : k.args.back());
        EXPECT_TRUE(passed(seen[i])) << seen[i].dump();
        EXPECT_EQ(seen[i].value("served", ""), hexOf(k.served.certDer()));
    }
}

TEST_F(TlsTunnel, ARecordThatArrivesInPartsIsWaitedForWithoutSpinning) {
    TunnelEntry t = tunnelTo(echo.port());
    t.listen = {{"certs", {certPair(files.server)}}};
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t})) << d.proc().err();
    auto before = cpuTime(d.proc().pid());
    Json seen = pyClient(t.listenPort, {"--split-pause", "1"});
    auto after = cpuTime(d.proc().pid());
    EXPECT_TRUE(passed(seen)) << seen.dump();
    ASSERT_TRUE(before && after);
    // A loop that went round while the record's rest was on its way would have spent the whole pause.
    EXPECT_LT((*after - *before).count(), 400);
}

TEST_F(TlsTunnel, InvalidCustomSettingsAbortTheStart) {
    TunnelEntry listenInvalid = tunnelTo(echo.port());
    listenInvalid.listen = {{"certs", {certPair(files.server)}}, {"custom", "minversion: tls1.2; foo: bar"}};
    TunnelDaemon first({listenInvalid});
    EXPECT_EQ(first.proc().wait(10s), 2);
    EXPECT_NE(
        first.proc().err().find("ABORTED: Tunnel " + listenInvalid.name() +
                                " listen settings is invalid.\n         Error: Unknown custom setting: \"foo\".\n"),
        std::string::npos)
        << first.proc().err();

    // The backend side is checked first.
    TunnelEntry bothInvalid = listenInvalid;
    bothInvalid.connect = {{"tls", true}, {"custom", "maxversion: tls9"}};
    TunnelDaemon second({bothInvalid});
    EXPECT_EQ(second.proc().wait(10s), 2);
    EXPECT_NE(second.proc().err().find("ABORTED: Tunnel " + bothInvalid.name() +
                                       " connect settings is invalid.\n         Error: Invalid custom setting: "
                                       "\"maxVersion: tls9\".\n"),
              std::string::npos)
        << second.proc().err();
    EXPECT_EQ(second.proc().err().find("listen settings"), std::string::npos);

    // Sides that do not use TLS never look at their strings.
    TunnelEntry unused = tunnelTo(echo.port());
    unused.listen = {{"custom", "foo: bar"}};
    unused.connect = {{"custom", "foo: bar"}};
    TunnelDaemon third({unused});
    ASSERT_TRUE(third.ready({unused})) << third.proc().err();
    EXPECT_EQ(third.proc().err(), "SUCCESS: Start successfully.\n");
}

TEST_F(TlsTunnel, WhatTheTunnelCannotLoadIsWarned) {
    // Credential loading refuses all of these, so they reach a tunnel only through the daemon copy.
    const auto& pki = testPki();
    const std::string serverPem = pki.server.certPem() + pki.intermediate.certPem();
    const Json mismatched = embeddedPair("mismatched.crt", pki.server.certPem(), pki.client.keyPkcs8Pem());
    TunnelEntry partly = tunnelTo(echo.port()), none = tunnelTo(echo.port());
    partly.listen = {
        {"certs", {mismatched, embeddedPair("server.crt", serverPem, pki.server.keyPkcs8Pem())}},
        {"client-auth", "required"},
        {"ca_pem", {embeddedItem("junk.pem", "no certificate"), embeddedItem("root.crt", pki.root.certPem())}}};
    none.listen = {{"certs", {mismatched}}};
    PyServer backend(files.server);
    TunnelEntry emptyPool = tunnelTo(backend.port());
    emptyPool.connect = {{"tls", true}, {"certs", {mismatched}}, {"ca", {"root.crt"}}, {"ca_pem", Json::array()}};

    TunnelDaemon d({partly, none, emptyPool}, {"--mono"}, TunnelDaemon::Copy);
    ASSERT_TRUE(d.ready({partly, emptyPool})) << d.proc().err();
    const std::string loadWarning = "WARNING: Failed to load server certificate: mismatched.crt.\n         Error: ";
    ASSERT_TRUE(d.proc().waitErr(startWarning(none, "tls: no server certificate could be loaded")));
    EXPECT_EQ(countOf(d.proc().err(), loadWarning), 2);
    EXPECT_EQ(countOf(d.proc().err(), "WARNING: Falied to load CA certificate file: junk.pem.\n"), 1);
    EXPECT_TRUE(passed(pyClient(partly.listenPort, withCert(files.client))));

    // The backend side's warnings come with every connection.
    for (int i = 0; i < 2; ++i) {
        Fd conn = boundedClient(emptyPool.listenPort);
        EXPECT_EQ(readAll(conn.get()), "");
    }
    const std::string certWarning =
        "WARNING: Failed to load client certificate and private key: " + emptyPool.name() + " - 0.\n";
    ASSERT_TRUE(d.proc().waitErrTimes("Failed to dial to backend server: " + emptyPool.name(), 2)) << d.proc().err();
    EXPECT_EQ(countOf(d.proc().err(), certWarning), 2);
    EXPECT_EQ(countOf(d.proc().err(), "unable to get local issuer certificate"), 2);
}

TEST_F(TlsTunnel, BulkThroughTlsOnEitherSideWithEachEndPassedOn) {
    const std::string up = payload(4 << 20, 21), down = payload(3 << 20, 22);
    auto received = std::make_shared<Received>();
    LoopbackServer plainBackend(exchangeHandler(down, received, /*afterEnd=*/true));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> backendCtx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_chain_file(backendCtx.get(), files.server.cert.c_str());
    SSL_CTX_use_PrivateKey_file(backendCtx.get(), files.server.key.c_str(), SSL_FILETYPE_PEM);
    LoopbackServer tlsBackend(tlsEchoHandler(backendCtx.get()));

    TunnelEntry terminating = tunnelTo(plainBackend.port()), both = tunnelTo(tlsBackend.port());
    terminating.listen = both.listen = {{"certs", {certPair(files.server)}}};
    both.connect = {{"tls", true}, {"ca", {files.root}}, {"server-name", "localhost"}};
    TunnelDaemon d({terminating, both});
    ASSERT_TRUE(d.ready({terminating, both})) << d.proc().err();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);

    // The client's close_notify reaches the backend as its end of stream, and the backend's end comes
    // back as close_notify after the whole reply.
    TlsConn client = TlsConn::connect(terminating.listenPort, clientCtx.get());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(up));
    client.closeNotify();
    bool clean = false;
    EXPECT_EQ(digest(client.readAll(&clean)), digest(down));
    EXPECT_TRUE(clean);
    ASSERT_TRUE(received->waitFor(1));
    EXPECT_EQ(digest(received->data[0]), digest(up));

    TlsConn through = TlsConn::connect(both.listenPort, clientCtx.get());
    ASSERT_TRUE(through.ok());
    std::thread sender([&] {
        through.send(up);
        through.closeNotify();
    });
    EXPECT_EQ(digest(through.readAll(&clean)), digest(up));
    sender.join();
    EXPECT_TRUE(clean);
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

}  // namespace
