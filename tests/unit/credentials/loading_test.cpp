// Credential loading in process: file name resolution, and what a successful load leaves in the record.
#include "credentials/loading.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/certs.hpp"
#include "sys/paths.hpp"
#include "unit/model/print.hpp"

namespace vq {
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
        EXPECT_EQ(resolveFileName(dirName(c.located), c.name), c.resolved) << c.located << " + " << c.name;
    }
}

// Runs fn with standard input fed from `input` and returns what it wrote to standard error.
std::string withStdio(const std::string& input, const std::function<void()>& fn) {
    int in[2], err[2];
    if (::pipe(in) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error("write");
    ::close(in[1]);
    int savedIn = ::dup(0), savedErr = ::dup(2);
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    ::close(in[0]);
    ::close(err[1]);
    fn();
    ::dup2(savedIn, 0);
    ::dup2(savedErr, 2);
    ::close(savedIn);
    ::close(savedErr);
    std::string written;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    return written;
}

TEST(Credentials, LoadingFillsTheRecordAndChangesNothingElse) {
    vqtest::TempDir root;
    const vqtest::TestCert& server = vqtest::testPki().server;
    const std::string cert = server.certPem(), key = server.encryptedKeyPemRefusing("DES-EDE3-CBC", "pass word", {""});
    const std::string ca = vqtest::testPki().root.certPem() + vqtest::testPki().intermediate.certPem();
    const std::string dir = root.file("conf");
    root.write("conf/certs/server.crt", cert);
    root.write("conf/certs/server.key", key);
    root.write("conf/ca.pem", ca);

    Tunnel listening;
    listening.Listen = {
        .Addr = "127.0.0.1",
        .Port = 1,
        .Certs = std::vector<CertKeyPair>{{.CertFile = " certs/server.crt ", .KeyFile = "./certs/server.key"}},
        .ClientAuth = " Required ",
        .CACerts = std::vector<std::string>{" ca.pem", "certs/../ca.pem"},
        .CADatas = std::vector<CertItem>{{.CertFile = "stale", .CertPem = "stale"}}};
    // Not dialled over TLS: left exactly as read, missing files and all.
    listening.Connect = {.Addr = "127.0.0.1",
                         .Port = 2,
                         .Certs = std::vector<CertKeyPair>{{.CertFile = "missing.crt", .KeyFile = "missing.key"}},
                         .CACerts = std::vector<std::string>{"missing.pem"},
                         .CADatas = std::vector<CertItem>{{.CertFile = "kept", .CertPem = "kept"}}};
    Tunnel dialling;
    dialling.Connect = {.ConnectTLS = true,
                        .Certs = std::vector<CertKeyPair>{{.CertFile = dir + "/certs/server.crt",
                                                           .KeyFile = "certs/server.key",
                                                           .Passphrase = "pass word"}},
                        .CADatas = std::vector<CertItem>{{.CertFile = "stale", .CertPem = "stale"}}};
    Config config{.User = "u", .Tunnels = std::vector<Tunnel>{listening, dialling}};

    std::string err = withStdio("  pass word \n", [&] { loadFiles(config, dir + "/velquarto.json", true); });
    EXPECT_EQ(err, "Enter ./certs/server.key pass phrase: \n");

    Tunnel wantListening = listening;
    wantListening.Listen.Certs = std::vector<CertKeyPair>{{.CertFile = dir + "/certs/server.crt",
                                                           .KeyFile = dir + "/certs/server.key",
                                                           .CertPem = cert,
                                                           .KeyPem = key,
                                                           .Passphrase = "pass word"}};
    wantListening.Listen.CACerts = std::vector<std::string>{dir + "/ca.pem", dir + "/ca.pem"};
    wantListening.Listen.CADatas = std::vector<CertItem>{{dir + "/ca.pem", ca}, {dir + "/ca.pem", ca}};
    Tunnel wantDialling = dialling;
    (*wantDialling.Connect.Certs)[0].KeyFile = dir + "/certs/server.key";
    (*wantDialling.Connect.Certs)[0].CertPem = cert;
    (*wantDialling.Connect.Certs)[0].KeyPem = key;
    // Rebuilt from the CA files on every side that is loaded, present even when there are none.
    wantDialling.Listen.CADatas = std::vector<CertItem>{};
    wantDialling.Connect.CADatas = std::vector<CertItem>{};
    Config want{.User = "u", .Tunnels = std::vector<Tunnel>{wantListening, wantDialling}};
    EXPECT_EQ(config, want);
}

}  // namespace
}  // namespace vq
