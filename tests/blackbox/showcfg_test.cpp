// --showcfg: the display of a configuration as written, byte for byte in mono and colour, pass-phrase
// masking and the root check, and the aborts when the file no longer reads as it did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include "support/process.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

const std::string kBanner =
    "\n\x1b[38;5;13;1mVelquarto \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build \x1b[38;5;33m6137\x1b[0m)\n\n";
const std::string kMonoBanner = "\nVelquarto (version 1.1, build 6137)\n\n";

RunResult showcfg(const TempDir& home, std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), {binaryPath(), "--showcfg"});
    return run({.argv = args, .env = isolatedEnv(home.path()), .cwd = cwd});
}

TEST(ShowConfig, FixtureInMonoAndColour) {
    TempDir home;
    const std::string dir = std::string(VQ_FIXTURES) + "/display";
    RunResult mono = showcfg(home, {"--mono", "--config", "showcfg.json"}, dir);
    EXPECT_EQ(mono.status, 0);
    EXPECT_EQ(mono.err, "");
    EXPECT_EQ(mono.out, kMonoBanner + fixture("display/showcfg.mono.txt") + "\n");

    RunResult colour = showcfg(home, {"--config", "showcfg.json"}, dir);
    EXPECT_EQ(colour.status, 0);
    EXPECT_EQ(colour.err, "");
    EXPECT_EQ(colour.out, kBanner + fixture("display/showcfg.colour.txt") + "\n");
}

TEST(ShowConfig, WithoutTunnelsShowsNull) {
    TempDir home;
    std::string config = home.write("empty.json", "{}");
    RunResult r = showcfg(home, {"--mono", "--config", config});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kMonoBanner + "Configuration file: " + config +
                         "\n{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}\n\n");
}

// Settings of ours are shown after the documented fields of their side, and only when set; a negative
// one is refused like a value of the wrong type.
TEST(ShowConfig, SettingsOnlyWhenSet) {
    TempDir home;
    std::string config = home.write(
        "c.json",
        R"({"tunnels": [{"listen": {"Max-Connections": 3, "handshake-timeout": 0}, "connect": {"keepalive": 9}}]})");
    RunResult r = showcfg(home, {"--mono", "--config", config});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"custom\": \"\",\n                \"max-connections\": 3\n            },\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"custom\": \"\",\n                \"keepalive\": 9\n            }\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("handshake-timeout"), std::string::npos) << r.out;

    config = home.write("negative.json", R"({"tunnels": [{"connect": {"idle-timeout": -1}}]})");
    r = showcfg(home, {"--mono", "--config", config});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ABORTED: Failed to read configuration file: " + config +
                         ".\n         Error: cannot decode number -1 into field \"idle-timeout\" "
                         "(tunnels[0].connect.idle-timeout) of type non-negative int.\n");
}

// One tunnel whose listening side has the given pass phrases and whose backend side, which does not
// dial over TLS, has `backend`.
std::string withPassphrases(const std::vector<std::string>& listen, const std::string& backend) {
    TunnelEntry t{.listen = {{"certs", Json::array()}},
                  .connect = {{"tls", false}, {"certs", Json::array({Json{{"passphrase", backend}}})}}};
    for (const std::string& p : listen) t.listen["certs"].push_back({{"passphrase", p}});
    return configJson({t});
}

std::vector<std::string> passphraseLines(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("\"passphrase\": "); at != std::string::npos; at = out.find("\"passphrase\": ", at + 1)) {
        lines.push_back(out.substr(at + 14, out.find('\n', at) - at - 14));
    }
    return lines;
}

TEST(ShowConfig, MasksEveryByteOfPassphrasesThatAreNotBlank) {
    TempDir home;
    std::string config = home.write("c.json", withPassphrases({"secret", " abcd ", "   ", "", "\xc3\xa9"}, "x"));
    RunResult r = showcfg(home, {"--mono", "--config", config});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(passphraseLines(r.out),
              (std::vector<std::string>{"\"******\"", "\"******\"", "\"   \"", "\"\"", "\"**\"", "\"*\""}));
    if (::getuid() != 0) GTEST_SKIP() << "showing pass phrases needs root";
    RunResult shown = showcfg(home, {"--mono", "--passphrase", "--config", config});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(passphraseLines(shown.out),
              (std::vector<std::string>{"\"secret\"", "\" abcd \"", "\"   \"", "\"\"", "\"\xc3\xa9\"", "\"x\""}));
}

// Runs --showcfg --passphrase as a user other than root: directly when the suite is not root, else
// as nobody through setpriv.
std::optional<RunResult> showcfgAsNonRoot(const TempDir& home, const std::string& config) {
    std::vector<std::string> argv = {binaryPath(), "--showcfg", "--mono", "--passphrase", "--config", config};
    Spawn spawn{.argv = argv, .env = isolatedEnv(home.path())};
    if (::getuid() == 0) {
        const std::string setpriv = "/usr/bin/setpriv";
        if (::access(setpriv.c_str(), X_OK) != 0) return std::nullopt;
        spawn.argv.insert(spawn.argv.begin(), {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        ::chmod(home.path().c_str(), 0755);
        ::chmod(config.c_str(), 0644);
    }
    return run(spawn);
}

TEST(ShowConfig, PassphrasesNeedRoot) {
    TempDir home;
    std::string refused = home.write("refused.json", withPassphrases({"", "  "}, "backend secret"));
    std::optional<RunResult> r = showcfgAsNonRoot(home, refused);
    if (!r) GTEST_SKIP() << "setpriv is missing";
    EXPECT_EQ(r->status, 3);
    EXPECT_EQ(r->out, kMonoBanner + "\n");
    EXPECT_EQ(r->err, "ABORTED: Displaying pass phrases requires running as root.\n");

    std::string blankOnly = home.write("blank.json", withPassphrases({"", "  "}, "\t"));
    r = showcfgAsNonRoot(home, blankOnly);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(passphraseLines(r->out), (std::vector<std::string>{"\"\"", "\"  \"", "\"\\t\""}));
}

// A named pipe as the configuration file: the search reads `first` through it; by the time that
// content ends, the path names a plain file holding `second`, or nothing when there is none, so the
// display's second read gets that.
class ChangingFile {
public:
    ChangingFile(std::string path, std::string first, const std::optional<std::string>& second)
        : path_(std::move(path)) {
        ::signal(SIGPIPE, SIG_IGN);
        if (second) {
            std::ofstream(path_ + ".next", std::ios::binary) << *second;
        }
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        writer_ = std::thread([this, first = std::move(first), swap = second.has_value()] {
            int fd = ::open(path_.c_str(), O_WRONLY);  // returns once the program opens the pipe
            if (fd < 0) return;
            if (swap) {
                ::rename((path_ + ".next").c_str(), path_.c_str());
            } else {
                ::unlink(path_.c_str());
            }
            [[maybe_unused]] ssize_t n = ::write(fd, first.data(), first.size());
            ::close(fd);
        });
    }
    ~ChangingFile() {
        // A reader of our own releases the writer if the program never came for the content.
        int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        writer_.join();
        if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    std::thread writer_;
};

TEST(ShowConfig, AbortsWhenTheSecondReadFails) {
    const std::string good = "{\"user\": \"u\"}";
    struct Case {
        const char* name;
        std::optional<std::string> second;
        std::string message;  // the abort line
        std::string error;    // the start of the error line
    };
    TempDir home;
    const std::string path = home.file("pipe.json");
    const std::vector<Case> cases = {
        {"read", std::nullopt, "Failed to read configuration file: " + path + ".",
         "open " + path + ": No such file or directory."},
        {"preprocess", "{\n\"a\": 1\n\"b\": 2\n}", "Failed to preprocess configuration file: " + path + ".",
         "Invalid quotatine mark (\") in line 3 of file " + path + "."},
        {"parse", "{\"tunnels\": 5}", "Failed to parse configuration file: " + path + ".", ""},
    };
    for (const Case& c : cases) {
        RunResult r;
        {
            ChangingFile file(path, good, c.second);
            r = showcfg(home, {"--mono", "--config", path});
        }
        EXPECT_EQ(r.status, 3) << c.name;
        EXPECT_EQ(r.out, kMonoBanner + "\n") << c.name;
        EXPECT_TRUE(r.err.starts_with("ABORTED: " + c.message + "\n         Error: " + c.error))
            << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << c.name;
    }
}

}  // namespace
