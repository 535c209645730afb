// The configuration search through the real binary: candidates in order, what counts as missing,
// the --config forms, and the messages with their statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"

namespace {

using namespace vqtest;

// Starts with a # line, so each test that expects this file to be read also relies on such
// comments being accepted.
const std::string kValid = "# test configuration\n{\n    \"user\": \"nobody\",\n    \"tunnels\": []\n}\n";
const std::string kMalformed = "{\n  \"user\": \"a\"\n  \"group\": \"b\"\n}\n";
const std::string kBanner = "\nVelquarto (version 1.1, build 6137)\n\n";

// A private root holding a copy of the executable in bin/, helper commands in tools/, a home and a
// working directory; the program sees only the PATH and HOME that each test gives it.
class Search : public ::testing::Test {
protected:
    // The executable is copied, not used in place, so that the directory the program finds for
    // itself lies inside the private root and a test can put a configuration beside it.
    void SetUp() override {
        std::filesystem::create_directories(root.file("bin"));
        std::filesystem::create_directories(root.file("tools"));
        std::filesystem::create_directories(root.file("home"));
        std::filesystem::create_directories(root.file("work"));
        std::filesystem::copy_file(binaryPath(), exe());
        ::chmod(exe().c_str(), 0755);
    }

    std::string exe() const { return root.file("bin/velquarto"); }
    // No system directory is on this PATH: getent and sh are found only when a test has written
    // them with tool().
    std::string path() const { return root.file("bin") + ":" + root.file("tools"); }

    // Writes a small shell script that stands in for a system command. The interpreter is named by
    // its absolute path, so the script starts despite the narrow PATH, and even a tool called sh
    // does not call itself. Bodies should keep to what the shell has built in, such as echo and
    // exit.
    void tool(const std::string& name, const std::string& body) const {
        root.write("tools/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod(root.file("tools/" + name).c_str(), 0755);
    }

    RunResult velquarto(std::vector<std::string> env, std::vector<std::string> args = {},
                        std::string argv0 = "velquarto") const {
        // argv[0] is separate from the file that is executed, so a test can choose the name the
        // program sees for itself while the same copy runs.
        std::vector<std::string> argv{std::move(argv0), "--showcfg", "--mono"};
        argv.insert(argv.end(), args.begin(), args.end());
        // HOME is set only if the test passes it; a run with an empty env has PATH and nothing
        // else.
        env.push_back("PATH=" + path());
        return run({.argv = argv, .file = exe(), .env = env, .cwd = root.file("work")});
    }

    std::string home() const { return "HOME=" + root.file("home"); }

    TempDir root;
};

// The file was read: no configuration message, no configuration status.
void expectRead(const RunResult& r) {
    EXPECT_EQ(r.err.find("configuration file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    // 2 means that no file was found and 3 that one could not be read. Any other status passes,
    // since what follows the reading is not checked here.
    EXPECT_NE(r.status, 2);
    EXPECT_NE(r.status, 3);
}

void expectReadFailure(const RunResult& r, const std::string& path, const std::string& error) {
    EXPECT_EQ(r.status, 3);
    // The banner is already out when the search fails, unlike with an option conflict; one more
    // line feed follows it.
    EXPECT_EQ(r.out, kBanner + "\n");
    EXPECT_EQ(r.err, "ABORTED: Failed to read configuration file: " + path + ".\n         Error: " + error + ".\n");
}

std::string delimiterError(const std::string& file) { return "Invalid quotatine mark (\") in line 3 of file " + file; }

TEST_F(Search, HomeFirstThenTheExecutablesDirectory) {
    root.write("home/velquarto.json", kValid);
    root.write("bin/velquarto.json", kMalformed);
    // The file beside the executable is malformed, so a run without an error shows that the home
    // file was taken and the other never opened.
    expectRead(velquarto({home()}));

    std::filesystem::remove(root.file("home/velquarto.json"));
    expectReadFailure(velquarto({home()}), root.file("bin/velquarto.json"),
                      delimiterError(root.file("bin/velquarto.json")));

    // A trailing slash of HOME does not double.
    root.write("home/velquarto.json", kMalformed);
    expectReadFailure(velquarto({home() + "/"}), root.file("home/velquarto.json"),
                      delimiterError(root.file("home/velquarto.json")));
}

// Something that exists but is no regular file is a read failure, not a missing candidate. Had the
// search gone on, the valid file beside the executable would have been read and the run would show
// no error.
TEST_F(Search, AHomeCandidateThatIsADirectoryEndsTheSearch) {
    std::filesystem::create_directories(root.file("home/velquarto.json"));
    root.write("bin/velquarto.json", kValid);
    expectReadFailure(velquarto({home()}), root.file("home/velquarto.json"),
                      root.file("home/velquarto.json") + " isn't a file");
}

TEST_F(Search, AMissingIncludeCountsAsMissing) {
    // The % line includes another file. That file does not exist, so the whole home candidate is
    // passed over without a message, and the error below comes from the next candidate.
    root.write("home/velquarto.json", "{\n%gone.json\n}\n");
    root.write("bin/velquarto.json", kMalformed);
    expectReadFailure(velquarto({home()}), root.file("bin/velquarto.json"),
                      delimiterError(root.file("bin/velquarto.json")));
    root.write("bin/velquarto.json", kValid);
    expectRead(velquarto({home()}));
}

TEST_F(Search, ExecutablesDirectoryFromArgumentZero) {
    root.write("bin/velquarto.json", kMalformed);
    std::string error = delimiterError(root.file("bin/velquarto.json"));
    expectReadFailure(velquarto({home()}, {}, "velquarto"), root.file("bin/velquarto.json"), error);
    // The three forms are a bare name looked up in PATH, a path relative to the working directory
    // work/, and an absolute path. Each must lead to the same directory, and the message shows it
    // without the "..".
    expectReadFailure(velquarto({home()}, {}, "../bin/velquarto"), root.file("bin/velquarto.json"), error);
    expectReadFailure(velquarto({home()}, {}, exe()), root.file("bin/velquarto.json"), error);
}

// Found only through a relative directory of PATH, the executable's directory is unknown: the search
// warns and never reads the file beside it.
TEST_F(Search, RelativePathEntriesGiveNoExecutablesDirectory) {
    if (::access("/etc/velquarto/config.json", F_OK) == 0) GTEST_SKIP() << "a system configuration exists here";
    root.write("bin/velquarto.json", kValid);
    for (std::string path : {".:/usr/bin:/bin", "/usr/bin::/bin"}) {
        SCOPED_TRACE(path);
        RunResult r = run({.argv = {"velquarto", "--showcfg", "--mono"},
                           .file = exe(),
                           .env = std::vector<std::string>{home(), "PATH=" + path},
                           .cwd = root.file("bin")});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "WARNING: Failed to fetch executable path.\n"
                  "         Error: exec: \"velquarto\": cannot run executable found relative to current directory.\n"
                  "ABORTED: Cannot find configuration file.\n");
    }
}

TEST_F(Search, HomeFromTheUserDatabaseThenTheShell) {
    const std::string uid = std::to_string(::getuid());
    root.write("db/velquarto.json", kMalformed);
    // The stub answers only to "passwd" with the numeric user id and exits with 9 otherwise, so
    // the test also fixes how getent is called. The home directory is the sixth field of the line
    // it prints.
    tool("getent",
         "[ \"$1 $2\" = \"passwd " + uid + "\" ] || exit 9\necho 'u:x:1:1:User:" + root.file("db") + ":/bin/sh'");
    expectReadFailure(velquarto({}), root.file("db/velquarto.json"), delimiterError(root.file("db/velquarto.json")));

    // An empty home field names velquarto.json in the working directory, as written.
    root.write("work/velquarto.json", kMalformed);
    tool("getent", "echo 'u:x:1:1:User::/bin/sh'");
    expectReadFailure(velquarto({"HOME="}), "velquarto.json", delimiterError("velquarto.json"));

    root.write("sh-home/velquarto.json", kMalformed);
    tool("sh", "echo " + root.file("sh-home"));
    // While getent answers, the shell is not needed; it has to be gone before the home printed by
    // the sh stub can be used.
    std::filesystem::remove(root.file("tools/getent"));
    expectReadFailure(velquarto({}), root.file("sh-home/velquarto.json"),
                      delimiterError(root.file("sh-home/velquarto.json")));
}

TEST_F(Search, AFailingLookupWarnsAndTheSearchGoesOn) {
    // The status of the stub comes back in the warning as "exit status 2". The lookup costs only
    // the home candidate: the valid file beside the executable is still read.
    tool("getent", "exit 2");
    root.write("bin/velquarto.json", kValid);
    RunResult r = velquarto({});
    EXPECT_TRUE(r.err.starts_with("WARNING: Failed to fetch home path.\n         Error: exit status 2.\n")) << r.err;
    EXPECT_EQ(r.err.find("configuration file"), std::string::npos) << r.err;
    EXPECT_NE(r.status, 3);
}

TEST_F(Search, NothingFoundAfterBothWarnings) {
    // This candidate lies outside the private root, so the test cannot take it away; where it
    // exists the search would find it.
    if (::access("/etc/velquarto/config.json", F_OK) == 0) GTEST_SKIP() << "a system configuration exists here";
    tool("getent", "exit 2");
    // HOME is unset and the name in argv[0] is in no directory of PATH, so both lookups fail. The
    // warnings come in search order, home before executable, and the abort comes last.
    RunResult r = velquarto({}, {}, "no-such-velquarto");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kBanner + "\n");
    EXPECT_EQ(r.err,
              "WARNING: Failed to fetch home path.\n         Error: exit status 2.\n"
              "WARNING: Failed to fetch executable path.\n"
              "         Error: exec: \"no-such-velquarto\": executable file not found in $PATH.\n"
              "ABORTED: Cannot find configuration file.\n");

    // Every candidate missing, lookups fine: only the abort.
    r = velquarto({home()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ABORTED: Cannot find configuration file.\n");
}

TEST_F(Search, ConfigOption) {
    // A valid home file stays in place throughout, so the failures below also show that a bad
    // --config value does not fall back to the search.
    root.write("home/velquarto.json", kValid);
    root.write("work/conf/good.json", kValid);
    root.write("work/conf/bad.json", kMalformed);
    expectRead(velquarto({home()}, {"--config", "conf/good.json"}));
    expectRead(velquarto({home()}, {"--config=" + root.file("work/conf/good.json")}));

    // A relative value is read, and named, through its absolute form.
    const std::string bad = root.file("work/conf/bad.json");
    expectReadFailure(velquarto({home()}, {"--config", "conf/../conf/bad.json"}), bad, delimiterError(bad));

    // A missing --config file is a read failure (3), not a search that found nothing (2).
    const std::string none = root.file("work/none.json");
    // The message speaks of stat and not of parsing: the file is looked at before it is opened,
    // and its absolute name appears twice.
    expectReadFailure(velquarto({home()}, {"--config", "none.json"}), none,
                      "stat " + none + ": No such file or directory");
}

TEST_F(Search, MalformedFilesAbortWithTheirMessage) {
    // An empty error means that the content must be read without complaint. Otherwise the text is
    // compared to the letter, including the field path such as tunnels[0].listen.port, where the
    // index counts from zero.
    struct Case {
        std::string content, error;
    } cases[] = {
        {"{\n  \"tunnels\": [{\"listen\": {\"port\": \"80\"}}]\n}",
         "cannot decode string into field \"port\" (tunnels[0].listen.port) of type int"},
        {"# nothing but a comment\n",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal"},
        {"{\n  \"a\": 1,\n}\n", "Invalid right delimiter (}]) in line 3 of file " + root.file("work/c.json")},
        {"{\"user\": null\n}\n", ""},
    };
    for (const auto& c : cases) {
        // The same file is rewritten for each case, and the third case has its name in the
        // expected error, so the two must change together.
        root.write("work/c.json", c.content);
        RunResult r = velquarto({home()}, {"--config", "c.json"});
        if (c.error.empty())
            expectRead(r);
        else
            expectReadFailure(r, root.file("work/c.json"), c.error);
    }
}

// Reading stops at the size limit: a device that never ends, named by --config or by an include
// line, and a regular file beyond the limit (sparse: it takes no room) fail like any unreadable file.
TEST_F(Search, FilesStopAtTheSizeLimit) {
    root.write("work/zero.json", "{\n%/dev/zero\n}\n");
    root.write("work/random.json", "{\n  %/dev/urandom\n}\n");
    ASSERT_EQ(::truncate(root.write("work/sparse.json", "").c_str(), (64 << 20) + 1), 0);
    struct Case {
        std::string config, named, read;
    } cases[] = {
        {"/dev/zero", "/dev/zero", "/dev/zero"},
        {"zero.json", root.file("work/zero.json"), "/dev/zero"},
        {"random.json", root.file("work/random.json"), "/dev/urandom"},
        {"sparse.json", root.file("work/sparse.json"), root.file("work/sparse.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        expectReadFailure(velquarto({home()}, {"--config", c.config}), c.named, "read " + c.read + ": File too large");
    }
}

// A pipe has no size to go by; it is read to its end like any file.
TEST_F(Search, APipeIsReadToItsEnd) {
    Background b({.argv = {exe(), "--foreground", "--mono", "--config", "/dev/stdin"},
                  .env = std::vector<std::string>{home(), "PATH=" + path()},
                  .cwd = root.file("work"),
                  .input = kValid});
    ASSERT_TRUE(b.waitErr("Start successfully.")) << b.err();
    EXPECT_EQ(b.stop(SIGTERM), 0);
    EXPECT_EQ(b.err(), "SUCCESS: Start successfully.\n");
}

// Memory that cannot be had while a configuration is read is one more read failure, with its status
// and message; the daemon copy still removes its hand-off file first.
TEST_F(Search, MemoryRunningOutWhileReadingIsAReadFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    const std::string prlimit = findProgram("prlimit");
    if (prlimit.empty()) GTEST_SKIP() << "no prlimit here";
    // Far more than the limit below once read, preprocessed and decoded; far less than the size limit.
    const std::string json = "{\n  \"user\": \"" + std::string(16 << 20, 'u') + "\",\n  \"tunnels\": []\n}\n";
    struct Case {
        std::string mode, file;
        bool removed;
    } cases[] = {
        {"--showcfg", root.write("work/big.json", json), false},
        {"--daemon", root.write("tmp/velquarto-7", json), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        RunResult r =
            run({.argv = {prlimit, "--as=" + std::to_string(48 << 20), exe(), c.mode, "--mono", "--config", c.file},
                 .env = std::vector<std::string>{home(), "PATH=" + path(), "TMPDIR=" + root.file("tmp")},
                 .cwd = root.file("work")});
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.err.starts_with("ABORTED: Failed to read configuration file: " + c.file + ".\n         Error: "))
            << r.err;
        EXPECT_TRUE(r.err.ends_with("Cannot allocate memory.\n")) << r.err;
        EXPECT_EQ(std::filesystem::exists(c.file), !c.removed);
    }
}

}  // namespace
