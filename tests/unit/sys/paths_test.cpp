// Lexical paths, executable lookup, the executable's directory and the home directory.
#include "sys/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "support/process.hpp"
#include "sys/process.hpp"

namespace vq::sys {
namespace {

using vqtest::TempDir;

// Cleaning works on the text alone. In "a/../.." the first ".." cancels a and the second stays,
// since nothing is left to cancel; right after the root a ".." is dropped instead.
TEST(Paths, Lexical) {
    struct Case {
        std::string_view in, want;
    } clean[] = {
        {"", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"a/./b/.", "a/b"},
        {"a/../..", ".."},
        {"/../a", "/a"},
        {"a/b/../../c", "c"},
        {"./", "."},
        {"../../x/..", "../.."},
        {"/etc/a/ x.json", "/etc/a/ x.json"},
    };
    for (const auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    EXPECT_EQ(joinPath("/home/u/", "velquarto.json"), "/home/u/velquarto.json");
    EXPECT_EQ(joinPath("", "velquarto.json"), "velquarto.json");
    EXPECT_EQ(joinPath("/etc/a", "../b//x.json"), "/etc/b/x.json");
    EXPECT_EQ(joinPath("/etc/a", ""), "/etc/a");
    // Two empty parts join to an empty path, whereas cleanPath("") gives ".".
    EXPECT_EQ(joinPath("", ""), "");
    EXPECT_EQ(dirName("/etc/a/base.json"), "/etc/a");
    EXPECT_EQ(dirName("base.json"), ".");
    EXPECT_EQ(dirName("/x"), "/");
    EXPECT_EQ(dirName("a//b"), "a");
    EXPECT_EQ(dirName(""), ".");
}

// Sets environment variables for one test and puts the old values back.
class Environment : public ::testing::Test {
protected:
    // An empty optional unsets the variable, which is not the same as setting it to "". Only the
    // first call for a name saves the old value, so a test may change HOME repeatedly and TearDown
    // still restores what was there before it.
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Runs after a failed assertion too, and before dir_ is destroyed, so the process has left the
    // temporary directory by then.
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }
    void enter(const std::string& dir) {
        char buf[4096];
        if (cwd_.empty()) cwd_ = ::getcwd(buf, sizeof buf);
        ASSERT_EQ(::chdir(dir.c_str()), 0);
    }
    // chmod sets the mode, so the umask does not narrow it. The interpreter has its full path, so
    // a script starts even when PATH holds only the test's own directories.
    std::string script(const std::string& path, std::string_view body, mode_t mode = 0755) {
        dir_.write(path, "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(dir_.file(path).c_str(), mode);
        return dir_.file(path);
    }
    TempDir dir_;

private:
    std::map<std::string, std::optional<std::string>> saved_;
    std::string cwd_;
};

TEST_F(Environment, AbsolutePathFromTheWorkingDirectory) {
    enter(dir_.path());
    EXPECT_EQ(*absolutePath("conf/../x.json"), dir_.path() + "/x.json");
    EXPECT_EQ(*absolutePath("/a//b/"), "/a/b");
    EXPECT_EQ(*absolutePath(""), dir_.path());
}

// The PATH search passes over what cannot be run: bin3/tool, bin1/tool, then the working directory
// for the empty entry, until bin2/tool fits. A name with a slash is not searched for, so the same
// obstacles come back as errors.
TEST_F(Environment, LookPathAsAShellDoes) {
    script("bin1/tool", "exit 0", 0644);  // no execute bit: skipped
    script("bin2/tool", "exit 0");
    ::mkdir(dir_.file("bin3").c_str(), 0755);
    ::mkdir(dir_.file("bin3/tool").c_str(), 0755);  // a directory: skipped
    set("PATH", dir_.file("bin3") + ":" + dir_.file("bin1") + "::" + dir_.file("bin2"));
    EXPECT_EQ(*lookPath("tool"), dir_.file("bin2/tool"));

    Result<std::string> none = lookPath("no-such-tool");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "exec: \"no-such-tool\": executable file not found in $PATH");
    EXPECT_EQ(none.error().sysError(), ENOENT);

    EXPECT_EQ(*lookPath(dir_.file("bin2/tool")), dir_.file("bin2/tool"));
    EXPECT_EQ(lookPath(dir_.file("bin1/tool")).error().text(),
              "exec: \"" + dir_.file("bin1/tool") + "\": Permission denied");
    EXPECT_EQ(lookPath(dir_.file("bin3/tool")).error().sysError(), EISDIR);
}

// What a relative PATH entry finds is refused, by the lookup and so by ExecDir: "." and an empty
// entry stand for the working directory, and "bin2" names a directory below it.
TEST_F(Environment, RelativePathEntriesAreRefused) {
    script("bin2/tool", "exit 0");
    const std::string refused = "exec: \"tool\": cannot run executable found relative to current directory";
    for (std::string_view dir : {".", "", "bin2"}) {
        SCOPED_TRACE(dir);
        // "." and "" find the tool from inside bin2, while "bin2" finds it from the directory
        // above.
        enter(dir == "bin2" ? dir_.path() : dir_.file("bin2"));
        set("PATH", "/nonexistent:" + std::string(dir) + ":/bin");
        // The relative hit ends the search with this error although /bin is still to come; it is
        // not passed over like a file without the execute bit.
        EXPECT_EQ(lookPath("tool").error().text(), refused);
        EXPECT_EQ(ExecDir("tool").error().text(), refused);
    }
}

TEST_F(Environment, ExecDir) {
    script("usr/local/bin/prog", "exit 0");
    set("PATH", "/nonexistent:" + dir_.file("usr/local/bin"));
    EXPECT_EQ(*ExecDir("prog"), dir_.file("usr/local/bin"));
    EXPECT_EQ(*ExecDir(dir_.file("usr/local/bin/prog")), dir_.file("usr/local/bin"));
    enter(dir_.file("usr"));
    // A relative path the caller gives is accepted, unlike one found through PATH, and the result
    // is absolute.
    EXPECT_EQ(*ExecDir("./local/bin/prog"), dir_.file("usr/local/bin"));
    EXPECT_FALSE(ExecDir("./local/bin/none"));
    EXPECT_FALSE(ExecDir("none"));
    EXPECT_FALSE(ExecDir(""));
}

TEST_F(Environment, HomeDirFromHomeThenTheUserDatabaseThenTheShell) {
    // With only this directory in PATH, the getent and sh found are the scripts written below.
    // Their answers differ, so each result tells which of them was used.
    const std::string bin = dir_.file("bin");
    set("PATH", bin);
    set("HOME", "/home/u/");
    EXPECT_EQ(*HomeDir(), "/home/u/");

    set("HOME", "");
    std::string uid = std::to_string(::getuid());
    // Wrong arguments would surface as exit status 9. The leading space and the blank last line
    // check that the output is trimmed before the sixth field is taken.
    script("bin/getent",
           "[ \"$1 $2\" = \"passwd " + uid + "\" ] || exit 9\nprintf ' u:x:1:1:gecos:/var/empty:/bin/sh\\n\\n'");
    script("bin/sh", "printf '/from/shell\\n'");
    EXPECT_EQ(*HomeDir(), "/var/empty");

    set("HOME", std::nullopt);
    script("bin/getent", "echo 'u:x:1:1:g::/bin/sh'");
    // An empty sixth field counts as an answer, so the shell is not asked.
    EXPECT_EQ(*HomeDir(), "");
    script("bin/getent", "echo 'u:x:1:1:g:/a:b:c:d'");  // at most seven fields: the sixth stays whole
    EXPECT_EQ(*HomeDir(), "/a");

    // Five fields or no output: the shell answers.
    script("bin/getent", "echo 'u:x:1:1:g'");
    EXPECT_EQ(*HomeDir(), "/from/shell");
    script("bin/getent", "printf ' \\t\\r\\n'");
    EXPECT_EQ(*HomeDir(), "/from/shell");
    ::unlink(dir_.file("bin/getent").c_str());
    EXPECT_EQ(*HomeDir(), "/from/shell");

    // A getent that runs but fails ends the lookup: its output is ignored and the shell is not
    // tried, as it is when getent is missing.
    script("bin/getent", "echo 'u:x:1:1:g:/ignored:/bin/sh'; exit 2");
    EXPECT_EQ(HomeDir().error().text(), "exit status 2");

    ::unlink(dir_.file("bin/getent").c_str());
    script("bin/sh", "printf '  \\n'");
    EXPECT_EQ(HomeDir().error().text(), "Blank output when reading home directory.");
    script("bin/sh", "exit 1");
    EXPECT_EQ(HomeDir().error().text(), "exit status 1");
}

TEST_F(Environment, RunCaptureKeepsOnlyStandardOutput) {
    set("PATH", dir_.file("bin"));
    // The empty brackets in the expected output show that read got no input, and "a b" in one
    // piece shows that arguments are not split again.
    script("bin/talk", "read line; echo \"out:$1:$2:[$line]\"; echo err >&2");
    Captured c = runCapture("talk", {"a b", "c"});
    EXPECT_FALSE(c.notFound);
    EXPECT_FALSE(c.error) << c.error->text();
    EXPECT_EQ(c.output, "out:a b:c:[]\n");

    // What was written before the signal is kept beside the error.
    script("bin/fail", "echo partial; kill -9 $$");
    c = runCapture("fail", {});
    EXPECT_EQ(c.output, "partial\n");
    ASSERT_TRUE(c.error);
    EXPECT_TRUE(c.error->text().starts_with("signal: ")) << c.error->text();

    c = runCapture("absent", {});
    EXPECT_TRUE(c.notFound);
    EXPECT_TRUE(c.error);
}

}  // namespace
}  // namespace vq::sys
