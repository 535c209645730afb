// Credential loading in process: file name resolution, what a successful load leaves in the record, and
// the reports and questions of one that fails.
#include "credentials/loading.hpp"

#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "support/reports.hpp"
#include "sys/paths.hpp"
#include "unit/model/print.hpp"

namespace vq::credentials {
namespace {

TEST(Credentials, FileNamesResolveAgainstTheConfigurationDirectory) {
    struct Case {
        std::string located, name, resolved;
    };
    const Case cases[] = {
        {"/etc/velquarto/config.json", "certs/a.pem", "/etc/velquarto/certs/a.pem"},
        {"/etc/velquarto/config.json", "../b.pem", "/etc/b.pem"},
        {"/etc/velquarto/config.json", "/srv/c.pem", "/srv/c.pem"},
        {"/etc/velquarto/config.json", "  /srv//./c.pem \t", "/srv//./c.pem"},  // absolute: trimmed only
        {"/etc/velquarto/config.json", " \t ", ""},
        {"/etc/velquarto/config.json", "./x/../y//z.pem/", "/etc/velquarto/y/z.pem"},
        {"/velquarto.json", "../../a.pem", "/a.pem"},
        {"velquarto.json", "a.pem", "a.pem"},
        {"velquarto.json", "../a.pem", "../a.pem"},
        {"conf//dir/./velquarto.json", "a.pem", "conf/dir/a.pem"},
        {"../conf/velquarto.json", "../../a.pem", "../../a.pem"},
        {"./velquarto.json", "./a.pem", "a.pem"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolveFileName(sys::dirName(c.located), c.name), c.resolved) << c.located << " + " << c.name;
    }
}

// The terminal as credential loading sees it: every report and every question, in the order they
// came, and the answers it gives, in turn (then the end of input).
class Terminal final : public Reporter {
public:
    explicit Terminal(std::vector<std::string> answers = {}) : answers_(std::move(answers)) {}

    void report(const Report& r) override { seen.push_back(vqtest::describe(r)); }
    sys::PasswordAnswer ask(std::string_view prompt) {
        seen.push_back("ask: " + std::string(prompt));
        if (next_ == answers_.size()) return {"", Error("EOF")};
        return {answers_[next_++], {}};
    }
    AskPassphrase asker() {
        return [this](std::string_view prompt) { return ask(prompt); };
    }

    std::vector<std::string> seen;

private:
    std::vector<std::string> answers_;
    size_t next_ = 0;
};

TEST(Credentials, LoadingFillsTheRecordAndChangesNothingElse) {
    vqtest::TempDir root;
    const vqtest::TestCert& server = vqtest::testPki().server;
    const std::string cert = server.certPem(), key = server.encryptedKeyPemRefusing("DES-EDE3-CBC", "pass word", {""});
    const std::string ca = vqtest::testPki().root.certPem() + vqtest::testPki().intermediate.certPem();
    const std::string dir = root.file("conf");
    root.write("conf/certs/server.crt", cert);
    root.write("conf/certs/server.key", key);
    root.write("conf/ca.pem", ca);

    model::Tunnel listening;
    listening.Listen = {
        .Addr = "127.0.0.1",
        .Port = 1,
        .Certs = std::vector<model::CertKeyPair>{{.CertFile = " certs/server.crt ", .KeyFile = "./certs/server.key"}},
        .ClientAuth = " Required ",
        .CACerts = std::vector<std::string>{" ca.pem", "certs/../ca.pem"},
        .CADatas = std::vector<model::CertItem>{{.CertFile = "stale", .CertPem = "stale"}}};
    // Not dialled over TLS: left exactly as read, missing files and all.
    listening.Connect = {
        .Addr = "127.0.0.1",
        .Port = 2,
        .Certs = std::vector<model::CertKeyPair>{{.CertFile = "missing.crt", .KeyFile = "missing.key"}},
        .CACerts = std::vector<std::string>{"missing.pem"},
        .CADatas = std::vector<model::CertItem>{{.CertFile = "kept", .CertPem = "kept"}}};
    model::Tunnel dialling;
    dialling.Connect = {.ConnectTLS = true,
                        .Certs = std::vector<model::CertKeyPair>{{.CertFile = dir + "/certs/server.crt",
                                                                  .KeyFile = "certs/server.key",
                                                                  .Passphrase = "pass word"}},
                        .CADatas = std::vector<model::CertItem>{{.CertFile = "stale", .CertPem = "stale"}}};
    model::Config config{.User = "u", .Tunnels = std::vector<model::Tunnel>{listening, dialling}};

    Terminal terminal({"pass word"});
    EXPECT_TRUE(loadFiles(config, dir + "/velquarto.json", terminal.asker(), terminal));
    EXPECT_EQ(terminal.seen, std::vector<std::string>{"ask: Enter ./certs/server.key pass phrase: "});

    model::Tunnel wantListening = listening;
    wantListening.Listen.Certs = std::vector<model::CertKeyPair>{{.CertFile = dir + "/certs/server.crt",
                                                                  .KeyFile = dir + "/certs/server.key",
                                                                  .CertPem = cert,
                                                                  .KeyPem = key,
                                                                  .Passphrase = "pass word"}};
    wantListening.Listen.CACerts = std::vector<std::string>{dir + "/ca.pem", dir + "/ca.pem"};
    wantListening.Listen.CADatas = std::vector<model::CertItem>{{dir + "/ca.pem", ca}, {dir + "/ca.pem", ca}};
    model::Tunnel wantDialling = dialling;
    (*wantDialling.Connect.Certs)[0].KeyFile = dir + "/certs/server.key";
    (*wantDialling.Connect.Certs)[0].CertPem = cert;
    (*wantDialling.Connect.Certs)[0].KeyPem = key;
    // Rebuilt from the CA files on every side that is loaded, present even when there are none.
    wantDialling.Listen.CADatas = std::vector<model::CertItem>{};
    wantDialling.Connect.CADatas = std::vector<model::CertItem>{};
    model::Config want{.User = "u", .Tunnels = std::vector<model::Tunnel>{wantListening, wantDialling}};
    EXPECT_EQ(config, want);
}

// Each problem is reported as it is met, so that it comes before a question that follows it; the first
// tunnel with a problem aborts once both of its sides are done, and no tunnel after it is loaded.
TEST(Credentials, FailuresAreReportedInTheOrderMetAndTheBadTunnelAborts) {
    vqtest::TempDir root;
    const vqtest::TestCert& server = vqtest::testPki().server;
    root.write("conf/certs/server.crt", server.certPem());
    root.write("conf/certs/server.key", server.keyPkcs8Pem());
    root.write("conf/certs/enc.key", server.encryptedKeyPemRefusing("AES-256-CBC", "right", {"", "wrong"}));
    const std::string dir = root.file("conf");

    auto pair = [](std::string cert, std::string key) {
        return std::vector<model::CertKeyPair>{{.CertFile = std::move(cert), .KeyFile = std::move(key)}};
    };
    auto tunnel = [](int port, model::TCPListen listen, model::TCPConnect connect = {}) {
        listen.Addr = connect.Addr = "127.0.0.1";
        listen.Port = port;
        connect.Port = port + 1;
        return model::Tunnel{std::move(listen), std::move(connect)};
    };
    const model::Tunnel good = tunnel(1, {.Certs = pair("certs/server.crt", "certs/server.key")});
    const std::string kAbort = "abort 2: Failed read certiticate or private key files.";
    const std::string kNoCert = "tls: failed to find any PEM data in certificate input";
    const std::string kWrongPass = "x509: decryption password incorrect";
    struct Case {
        const char* name;
        std::vector<model::Tunnel> tunnels;
        std::vector<std::string> answers, seen;
    };
    const Case cases[] = {
        {"a missing certificate file",
         {tunnel(1, {.Certs = pair("certs/missing.crt", "certs/server.key")})},
         {},
         {"warning: Failed to read server certificate file: " + dir + "/certs/missing.crt. | open " + dir +
              "/certs/missing.crt: No such file or directory",
          "warning: Failed to load server certificate: certs/missing.crt. | " + kNoCert, kAbort}},
        {"a warning, then the questions until the input ends, then the pairing that still fails",
         {tunnel(1, {.Certs = pair("certs/server.crt", "certs/enc.key"), .ClientAuth = "any"})},
         {"wrong"},
         {"warning: The CA certificate is required to validate client certificates: 0:<127.0.0.1:1 -> "
          "127.0.0.1:2>.",
          "ask: Enter certs/enc.key pass phrase: ", "ask: Enter certs/enc.key pass phrase: ",
          "ask: Enter certs/enc.key pass phrase: ",
          "warning: Failed to load server certificate: certs/server.crt. | " + kWrongPass, kAbort}},
        {"only the first bad tunnel",
         {good, tunnel(3, {.Certs = pair(" ", "certs/server.key")}), tunnel(5, {.CACerts = {{"missing.pem"}}})},
         {},
         {"warning: The server certificate file is required: 1:<127.0.0.1:3 -> 127.0.0.1:4> - 0.",
          "warning: Failed to load server certificate:  . | " + kNoCert, kAbort}},
        {"the backend side only when it dials over TLS",
         {tunnel(1, {}, {.CACerts = {{"unused.pem"}}}), tunnel(3, {}, {.ConnectTLS = true, .CACerts = {{"ca.pem"}}})},
         {},
         {"warning: Failed to read CA certificate file: " + dir + "/ca.pem. | open " + dir +
              "/ca.pem: No such file or directory",
          kAbort}},
    };
    for (const Case& c : cases) {
        model::Config config{.Tunnels = c.tunnels};
        Terminal terminal(c.answers);
        EXPECT_FALSE(loadFiles(config, dir + "/velquarto.json", terminal.asker(), terminal)) << c.name;
        EXPECT_EQ(terminal.seen, c.seen) << c.name;
    }
}

}  // namespace
}  // namespace vq::credentials
