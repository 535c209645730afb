// Credential loading through the binary: every warning, the one abort per bad tunnel, the pass-phrase prompts.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/certs.hpp"
#include "support/process.hpp"
#include "support/terminal.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

const std::string kPass = "Tr0ub4dor&3";  // opens certs/enc.key
// The wrong pass phrases the tests try (the empty one first of all); none of them decrypts the key.
const std::vector<std::string> kWrongAnswers = {"", "not-it", "also-wrong", "wrong-1", "wrong-2", "wrong-3"};
// Compared as a whole line, both by the tests and by loadingOutput, which would otherwise cut the
// abort off as foreign output.
const std::string kAbort = "ABORTED: Failed read certiticate or private key files.";
const std::string kWrongPass = "         Error: x509: decryption password incorrect.";
// The star is the wildcard of expectLines: the error line must be there with its indent, but its
// text is left open.
const std::string kAnyError = "         Error: *";

struct Outcome {
    int status;
    std::string out, err;
};

// A last line without a line feed counts, but a final line feed adds no empty line: "a\n\nb" gives
// "a", "" and "b", while "a\n" gives only "a".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Compares line by line; an expected line ending in "*" matches any line that starts with the rest (for
// error texts that come from the platform).
void expectLines(const std::string& actual, const std::vector<std::string>& expected) {
    std::vector<std::string> got = lines(actual);
    // The counts must match first. This keeps expected[i] in range below, and it means that one
    // extra or missing warning fails the test even when every other line is right.
    bool same = got.size() == expected.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
        const std::string& e = expected[i];
        same = e.ends_with("*") ? got[i].starts_with(e.substr(0, e.size() - 1)) : got[i] == e;
    }
    std::string want;
    for (const auto& e : expected) want += e + "\n";
    EXPECT_TRUE(same) << "got:\n" << actual << "want:\n" << want;
}

// The secrets must not be empty: an empty string is found at the start of any text, so it would
// fail every time.
void expectNoSecrets(const Outcome& o, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        EXPECT_EQ(o.out.find(s), std::string::npos) << s;
        EXPECT_EQ(o.err.find(s), std::string::npos) << s;
    }
}

// The messages that credential loading leaves on stderr: what comes after it (the mode's later steps)
// is cut off at the first line that is not a prompt or a warning.
std::string loadingOutput(const std::string& err) {
    std::string kept;
    for (const std::string& line : lines(err)) {
        bool ours = line.starts_with("WARNING: ") || line.starts_with("         Error: ") ||
                    line.starts_with("Enter ") || line == kAbort;
        // Stops for good at the first foreign line, so a warning that appears after it is not
        // counted as one of loading. An empty result therefore means that the output did not begin
        // with a loading message or a prompt.
        if (!ours) break;
        kept += line + "\n";
    }
    return kept;
}

class Credentials : public ::testing::Test {
protected:
    // Runs once before each suite, and again for PassPhrase, which inherits it. The certificate
    // files are shared by the tests of a suite and must stay as they are; only conf/velquarto.json
    // is rewritten from run to run.
    static void SetUpTestSuite() {
        root_ = new TempDir;
        const TestCert& server = testPki().server;
        root_->write("conf/certs/server.crt", server.certPem());
        root_->write("conf/certs/server.key", server.keyPkcs8Pem());
        // In CBC mode a wrong pass phrase is noticed by the padding, which can come out right by
        // chance; the run would then show another error than kWrongPass. The key is therefore made
        // against the listed answers, and a new wrong answer in a test belongs in kWrongAnswers
        // too.
        root_->write("conf/certs/enc.key", server.encryptedKeyPemRefusing("AES-256-CBC", kPass, kWrongAnswers));
        // The line of text before the certificate is there on purpose: a CA file may hold text
        // outside its PEM blocks and must still load.
        root_->write("conf/ca.pem", "CA of the test\n" + testPki().root.certPem());
        root_->write("conf/key-only.pem", server.keyPkcs8Pem());
    }
    static void TearDownTestSuite() {
        delete root_;
        // The pointer is static and shared with PassPhrase, whose own set-up fills it again.
        root_ = nullptr;
    }

    static std::string dir() { return root_->file("conf"); }
    static std::string parent() { return root_->path(); }
    static std::string serverPem() { return testPki().server.certPem(); }

    Json goodPair() const { return certPair("certs/server.crt", "certs/server.key"); }

    // Runs the binary on the configuration until it ends, or until its tunnels run (then it is stopped).
    Outcome load(const std::vector<TunnelEntry>& tunnels, Spawn spawn = {}, bool foreground = true) const {
        std::string config = root_->write("conf/velquarto.json", configJson(tunnels));
        spawn.argv = {binaryPath(), "--mono", "--config", config};
        if (foreground) spawn.argv.push_back("--foreground");
        spawn.env = isolatedEnv(parent());
        return finish(spawn);
    }

    static Outcome finish(const Spawn& spawn) {
        Background b(spawn);
        // The result is not checked, because a run that aborts never prints this text; the next
        // line tells the two outcomes apart.
        b.waitErr("Start successfully.", 20s);
        // A process that still runs has got past loading and is stopped. Its status is then that
        // of the stop, which the tests only compare as "not 2", the status of a loading abort.
        int status = b.running() ? b.stop(SIGTERM) : *b.wait(5s);
        return {status, b.out(), b.err()};
    }

    static TempDir* root_;
};

TempDir* Credentials::root_ = nullptr;

TEST_F(Credentials, EachProblemWarnsAndTheTunnelAbortsOnce) {
    TunnelEntry t;
    struct Case {
        const char* name;
        Json listen, connect;
        std::vector<std::string> err;  // the abort line follows
    };
    const std::string n = t.name();
    const Case cases[] = {
        {"blank certificate name",
         {{"certs", {certPair("  ", "certs/server.key")}}},
         {},
         {"WARNING: The server certificate file is required: 0:" + n + " - 0.",
          "WARNING: Failed to load server certificate:   .", kAnyError}},
        {"blank key name in the second pair",
         {{"certs", {goodPair(), certPair("certs/server.crt", "")}}},
         {},
         {"WARNING: The server private file is required: 0:" + n + " - 1.",
          "WARNING: Failed to load server certificate: certs/server.crt.", kAnyError}},
        {"blank certificate name with the certificate text in the configuration",
         {{"certs", {{{"cert", ""}, {"key", "certs/server.key"}, {"cert_pem", serverPem()}}}}},
         {},
         {"WARNING: The server certificate file is required: 0:" + n + " - 0."}},
        {"missing certificate file",
         {{"certs", {certPair("certs/missing.crt", "certs/server.key")}}},
         {},
         {"WARNING: Failed to read server certificate file: " + dir() + "/certs/missing.crt.",
          "         Error: open " + dir() + "/certs/missing.crt: No such file or directory.",
          "WARNING: Failed to load server certificate: certs/missing.crt.", kAnyError}},
        {"missing key file",
         {{"certs", {certPair("certs/server.crt", "./certs/missing.key")}}},
         {},
         {"WARNING: Failed to read server private key file: " + dir() + "/certs/missing.key.",
          "         Error: open " + dir() + "/certs/missing.key: No such file or directory.",
          "WARNING: Failed to load server certificate: certs/server.crt.", kAnyError}},
        {"client certificates asked for without CA files (CA text alone does not count)",
         {{"certs", {goodPair()}},
          {"client-auth", " Required "},
          {"ca", Json::array()},
          {"ca_pem", {{{"cert", "x"}, {"cert_pem", testPki().root.certPem()}}}}},
         {},
         {"WARNING: The CA certificate is required to validate client certificates: 0:" + n + "."}},
        {"CA file holding only a key",
         {{"ca", {"key-only.pem"}}},
         {},
         {"WARNING: Falied to load CA certificate file: " + dir() + "/key-only.pem."}},
        {"empty CA entry",
         {{"ca", {""}}},
         {},
         {"WARNING: Failed to read CA certificate file: .", "         Error: open : No such file or directory."}},
        {"relative, parent and absolute names",
         {{"ca", {"sub/./../missing-a.pem", "../missing-b.pem", " /nonexistent/c.pem\t"}}},
         {},
         {"WARNING: Failed to read CA certificate file: " + dir() + "/missing-a.pem.",
          "         Error: open " + dir() + "/missing-a.pem: No such file or directory.",
          "WARNING: Failed to read CA certificate file: " + parent() + "/missing-b.pem.",
          "         Error: open " + parent() + "/missing-b.pem: No such file or directory.",
          "WARNING: Failed to read CA certificate file: /nonexistent/c.pem.",
          "         Error: open /nonexistent/c.pem: No such file or directory."}},
        {"devices that never end stop at the size limit",
         {{"certs", {certPair("/dev/zero", "/dev/urandom")}}, {"ca", {"/dev/zero"}}},
         {},
         {"WARNING: Failed to read server certificate file: /dev/zero.",
          "         Error: read /dev/zero: File too large.",
          "WARNING: Failed to read server private key file: /dev/urandom.",
          "         Error: read /dev/urandom: File too large.",
          "WARNING: Failed to load server certificate: /dev/zero.", kAnyError,
          "WARNING: Failed to read CA certificate file: /dev/zero.",
          "         Error: read /dev/zero: File too large."}},
        {"both sides of the tunnel, the backend one with tls",
         {{"ca", {"listen-ca.pem"}}},
         {{"tls", true},
          {"certs", {certPair("", " "), certPair("c/missing.crt", "c/missing.key")}},
          {"ca", {"ca.pem", "missing-ca.pem"}}},
         {"WARNING: Failed to read CA certificate file: " + dir() + "/listen-ca.pem.", kAnyError,
          "WARNING: The client certificate file is required: 0:" + n + " - 0.",
          "WARNING: The client private file is required: 0:" + n + " - 0.",
          "WARNING: Failed to load client certificate: .", kAnyError,
          "WARNING: Failed to read client certificate file: " + dir() + "/c/missing.crt.",
          "         Error: open " + dir() + "/c/missing.crt: No such file or directory.",
          "WARNING: Failed to read client private key file: " + dir() + "/c/missing.key.",
          "         Error: open " + dir() + "/c/missing.key: No such file or directory.",
          "WARNING: Failed to load client certificate: c/missing.crt.", kAnyError,
          "WARNING: Failed to read CA certificate file: " + dir() + "/missing-ca.pem.", kAnyError}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.listen = c.listen;
        t.connect = c.connect;
        Outcome o = load({t});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "\nVelquarto (version 1.1, build 6137)\n\n\n");
        std::vector<std::string> want = c.err;
        want.push_back(kAbort);
        expectLines(o.err, want);
    }
}

TEST_F(Credentials, TheLauncherLoadsTheSameWay) {
    const TunnelEntry t{.listen = {{"ca", {""}}}};
    Outcome o = load({t}, {}, false);
    EXPECT_EQ(o.status, 2);
    expectLines(o.err, {"WARNING: Failed to read CA certificate file: .", kAnyError, kAbort});
}

TEST_F(Credentials, OnlyTheFirstBadTunnelIsReported) {
    const TunnelEntry good{.listen = {{"certs", {goodPair()}}, {"ca", {"ca.pem"}}}};
    const TunnelEntry bad{.listen = {{"certs", {goodPair(), certPair("", "certs/server.key")}}}};
    const TunnelEntry worse{.listen = {{"ca", {"missing.pem"}}}};
    Outcome o = load({good, bad, worse});
    EXPECT_EQ(o.status, 2);
    expectLines(o.err, {"WARNING: The server certificate file is required: 1:" + bad.name() + " - 1.",
                        "WARNING: Failed to load server certificate: .", kAnyError, kAbort});
}

TEST_F(Credentials, ARelativeConfigurationPathGivesRelativeNames) {
    root_->write("conf/velquarto.json", configJson({{.listen = {{"ca", {"../conf/x.pem"}}}}}));
    Outcome o = finish({.argv = {binaryPath(), "--mono", "--foreground", "--config", "conf//velquarto.json"},
                        .env = isolatedEnv(parent()),
                        .cwd = parent()});
    EXPECT_EQ(o.status, 2);
    expectLines(o.err, {"WARNING: Failed to read CA certificate file: conf/x.pem.",
                        "         Error: open conf/x.pem: No such file or directory.", kAbort});
}

TEST_F(Credentials, GoodConfigurationsLoadSilently) {
    const Json missing = certPair("missing.crt", "missing.key");
    const Json certs = Json::array({goodPair()});
    struct Case {
        const char* name;
        std::vector<TunnelEntry> tunnels;
    };
    const Case cases[] = {
        {"a configuration without tunnels", {}},
        {"backend credentials ignored without tls",
         {{.connect = {{"tls", false}, {"certs", {missing}}, {"ca", {"missing.pem", ""}}}}}},
        {"client certificates requested without CA files",
         {{.listen = {{"certs", certs}, {"client-auth", "request"}}}}},
        {"no client certificates, no CA files", {{.listen = {{"certs", certs}, {"client-auth", "No"}}}}},
        {"client certificates required with a CA file",
         {{.listen = {{"certs", certs}, {"client-auth", "required"}, {"ca", {"ca.pem"}}}}}},
        {"an encrypted key opened by the configured pass phrase",
         {{.listen = {{"certs", {certPair("certs/server.crt", "certs/enc.key", kPass)}}}}}},
        {"both sides with tls",
         {{.listen = {{"certs", certs}}, .connect = {{"tls", true}, {"certs", certs}, {"ca", {dir() + "/ca.pem"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = load(c.tunnels);
        EXPECT_EQ(loadingOutput(o.err), "") << o.err;
        EXPECT_NE(o.status, 2) << o.err;
        expectNoSecrets(o, {kPass});
    }
}

// An encrypted key whose pass phrase is not in the configuration: the prompts name the key as written.
class PassPhrase : public Credentials {
protected:
    Outcome loadEncrypted(Spawn spawn, std::string configured = "") const {
        return load({encrypted(configured)}, std::move(spawn));
    }
    static TunnelEntry encrypted(const std::string& configured) {
        return {.listen = {{"certs", {certPair("certs//server.crt", "./certs/enc.key", configured)}}}};
    }
    const std::string prompt = "Enter ./certs/enc.key pass phrase: ";
    const std::vector<std::string> failed = {
        prompt, prompt, prompt, "WARNING: Failed to load server certificate: certs//server.crt.", kWrongPass, kAbort};
};

TEST_F(PassPhrase, AnswerOnAPipe) {
    // The blanks around the pass phrase are dropped, or the key would not open. The second line is
    // never asked for and must not turn up in the output either.
    Outcome o = loadEncrypted({.input = "  " + kPass + " \nsomething-else\n"});
    EXPECT_EQ(loadingOutput(o.err), prompt + "\n") << o.err;
    EXPECT_NE(o.status, 2);
    expectNoSecrets(o, {kPass, "something-else"});
}

TEST_F(PassPhrase, InputAtItsEndUsesUpThePrompts) {
    Outcome o = loadEncrypted({.input = ""});
    EXPECT_EQ(o.status, 2);
    // Each prompt finds the input at its end and counts as a wrong, empty answer, so the run ends
    // after three instead of asking for ever. The text is compared whole, with the line feed after
    // each prompt.
    EXPECT_EQ(o.err, prompt + "\n" + prompt + "\n" + prompt + "\n" +
                         "WARNING: Failed to load server certificate: certs//server.crt.\n" + kWrongPass + "\n" +
                         kAbort + "\n");
}

TEST_F(PassPhrase, AWrongConfiguredPassPhraseLeadsToPrompts) {
    // A pipe's first read takes both lines; the second is gone with the first prompt's buffer.
    Outcome o = loadEncrypted({.input = "also-wrong\n" + kPass + "\n"}, "not-it");
    EXPECT_EQ(o.status, 2);
    // The configured pass phrase is tried first and does not use up a prompt: three still follow,
    // the first answered with "also-wrong" and the other two meeting the end of the input.
    expectLines(o.err, failed);
    expectNoSecrets(o, {"not-it", "also-wrong", kPass});
}

TEST_F(PassPhrase, TerminalEchoIsOffWhileTyping) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        bool loads;
    };
    const Case cases[] = {
        {"the right answer", {kPass}, true},
        {"three wrong answers", {"wrong-1", "wrong-2", "wrong-3"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PseudoTerminal tty;
        // The steps of load() are repeated here because the test has to answer while the program
        // runs.
        std::string config = root_->write("conf/velquarto.json", configJson({encrypted("")}));
        Background b({.argv = {binaryPath(), "--mono", "--foreground", "--config", config},
                      .env = isolatedEnv(parent()),
                      .stdinFd = tty.slave()});
        std::string prompts;
        for (const std::string& answer : c.answers) {
            // Holds all the output expected so far, not just the newest prompt: the prompts are
            // identical, so waiting for one alone would be satisfied by an earlier one.
            prompts += prompt;
            ASSERT_TRUE(b.waitErr(prompts)) << b.err();
            // The answer may be typed only now. Sent while echo is still on, it would appear on
            // the terminal and fail the search of the screen below.
            ASSERT_TRUE(tty.waitEcho(false));
            tty.type(answer + "\n");
            // Echo is back on before the line feed, but the next prompt may switch it off again at once.
            prompts += "\n";
            // With echo off the typed line feed does not show, so the program writes one to stderr
            // itself; it marks that the answer was taken.
            ASSERT_TRUE(b.waitErr(prompts)) << b.err();
        }
        b.waitErr("Start successfully.", 20s);
        int status = b.running() ? b.stop(SIGTERM) : *b.wait(5s);
        Outcome o{status, b.out(), b.err()};
        if (c.loads) {
            EXPECT_EQ(loadingOutput(o.err), prompt + "\n") << o.err;
            EXPECT_NE(o.status, 2);
        } else {
            EXPECT_EQ(o.status, 2);
            expectLines(o.err, failed);
        }
        // The terminal outlives the program and must be left usable, after three wrong answers
        // just as after the right one.
        EXPECT_TRUE(tty.echo());
        std::string screen = tty.screen();
        // The screen is checked apart from stdout and stderr, because an echoed answer would come
        // from the terminal and appear in neither of them.
        for (const std::string& answer : c.answers) EXPECT_EQ(screen.find(answer), std::string::npos) << screen;
        expectNoSecrets(o, c.answers);
    }
}

}  // namespace
