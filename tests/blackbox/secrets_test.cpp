// Secrets through the launcher and its daemon copy: a pass phrase typed at the prompt and the key it
// opens never show in anything either process writes, and the hand-off file that carries them is
// private to its owner from the moment it exists.
#include "support/secrets.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "support/certs.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tls_peers.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

const std::string kPassPhrase = "correct horse battery staple";

// The system calls that create a file or change its mode, as strace wrote them, for the hand-off file.
struct FileCalls {
    std::vector<std::string> creations;  // open, openat and creat calls that made the file
    std::vector<std::string> modeChanges;
};

FileCalls handoffCalls(const std::string& trace, const std::string& dir) {
    FileCalls calls;
    std::istringstream lines(trace);
    const std::string name = "\"" + dir + "/velquarto-";
    for (std::string line; std::getline(lines, line);) {
        bool names = line.find(name) != std::string::npos;
        bool creates = line.find("O_CREAT") != std::string::npos || line.find("creat(") != std::string::npos;
        if (names && creates) calls.creations.push_back(line);
        // fchmod names a descriptor, not the file: every one counts.
        if (line.find("chmod(") != std::string::npos) calls.modeChanges.push_back(line);
    }
    return calls;
}

// The mode a call passes, as its last octal argument ("0600" in "..., 0600) = 3").
unsigned modeOf(const std::string& call) {
    std::smatch m;
    if (!std::regex_search(call, m, std::regex(R"(, (0[0-7]+)\) += )"))) return 07777;
    return static_cast<unsigned>(std::stoul(m[1].str(), nullptr, 8));
}

TEST(Secrets, TheLauncherAndItsCopyKeepAPassPhraseAndItsKeyToThemselves) {
    const std::string strace = findProgram("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
    const TestPki& pki = testPki();
    TempDir home;
    const TestCert::Files server = pki.server.write(home, "server", pki.intermediate.certPem());
    home.write("server.key", pki.server.encryptedKeyPem("AES-256-CBC", kPassPhrase));
    LoopbackServer backend(echoHandler());
    const TunnelEntry t{.connectPort = backend.port(), .listen = {{"certs", {certPair(server)}}}};
    const std::string config = home.write("velquarto.json", configJson({t}));
    const std::string trace = home.file("trace");

    // The launcher asks for the pass phrase on standard input, writes the hand-off file and starts
    // the copy; strace follows both. With no umask at all, only the mode the program asks for counts.
    Background run({.argv = {"/bin/sh", "-c", "umask 000 && exec \"$0\" \"$@\"", strace, "-f", "-qq", "-o", trace, "-e",
                             "trace=open,openat,creat,chmod,fchmod,fchmodat", binaryPath(), "--mono", "--show-pid",
                             "--config", config},
                    .env = isolatedEnv(home.path()),
                    .input = kPassPhrase + "\n"});
    ASSERT_TRUE(run.waitErr("Start successfully.", 30s)) << run.err();
    ASSERT_TRUE(run.waitOut("Velquarto PID: ")) << run.out();
    std::smatch pid;
    const std::string out = run.out();
    ASSERT_TRUE(std::regex_search(out, pid, std::regex("Velquarto PID: ([0-9]+)\n")));
    ASSERT_TRUE(waitListening(t.listenPort));

    // The copy serves with the key the typed pass phrase opened.
    SslCtx ctx = trustingClientContext(pki.root.x509());
    TlsConn c = TlsConn::connect(t.listenPort, ctx.get());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("through the copy"));
    c.closeNotify();
    EXPECT_EQ(c.readAll(), "through the copy");

    ASSERT_EQ(::kill(std::stoi(pid[1].str()), SIGTERM), 0);
    ASSERT_TRUE(run.wait(10s).has_value());
    // What both wrote, the prompt included: neither the pass phrase nor a line of the key.
    EXPECT_EQ(secretsIn(run.out()), std::vector<std::string>{}) << run.out();
    EXPECT_EQ(secretsIn(run.err()), std::vector<std::string>{}) << run.err();
    EXPECT_NE(run.err().find("Enter " + server.key + " pass phrase: "), std::string::npos) << run.err();

    // Created exclusively with no permission for group or others, and never given any later.
    const FileCalls calls = handoffCalls(readFile(trace), home.path());
    ASSERT_EQ(calls.creations.size(), 1u) << readFile(trace);
    EXPECT_NE(calls.creations[0].find("O_EXCL"), std::string::npos) << calls.creations[0];
    EXPECT_EQ(modeOf(calls.creations[0]) & 077, 0u) << calls.creations[0];
    for (const std::string& change : calls.modeChanges) EXPECT_EQ(modeOf(change) & 077, 0u) << change;
}

}  // namespace
