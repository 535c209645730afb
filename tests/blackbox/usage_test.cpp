// --help from a copy of the executable: the exact bytes on standard output, nothing on standard error.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"

namespace {

using namespace vqtest;

const std::string kBanner =
    "\n\x1b[38;5;13;1mVelquarto \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build \x1b[38;5;33m6137\x1b[0m)\n";
const std::string kMonoBanner = "\nVelquarto (version 1.1, build 6137)\n";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A copy of the binary in a directory whose name holds a '%', which the screen must show as it is.
class Usage : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path() + "/bin%s%d";
        std::filesystem::create_directories(dir_);
        copy_ = dir_ + "/velquarto";
        std::filesystem::copy_file(binaryPath(), copy_);
        std::filesystem::permissions(copy_, std::filesystem::perms::owner_all);
    }

    TempDir tmp_;
    std::string dir_, copy_;
};

TEST_F(Usage, HelpWritesBannerScreenAndEmptyLine) {
    RunResult r = run({.argv = {copy_, "--help"}, .env = isolatedEnv(tmp_.path())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + "\n" + replaced(fixture("usage/screen.txt"), "{dir}", dir_) + "\n");
}

TEST_F(Usage, MonoKeepsTheScreenColoured) {
    RunResult r = run({.argv = {copy_, "--help", "--mono"}, .env = isolatedEnv(tmp_.path())});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kMonoBanner + "\n" + replaced(fixture("usage/screen.txt"), "{dir}", dir_) + "\n");
}

// Started by a bare name that PATH does not hold, or found only through a relative directory of PATH
// (which says nothing about where the program lies), the directory is unknown: the fixed line stands
// in both places and nothing is reported.
TEST_F(Usage, UnknownDirectoryGivesTheFixedLine) {
    const std::string screen =
        replaced(fixture("usage/screen.txt"),
                 "\x1b[38;5;27m{dir}/velquarto.json\x1b[0m\n        (directory where the command is located)\n",
                 "\x1b[38;5;27mvelquarto.json\x1b[0m in the directory where the command is located\n");
    struct Case {
        std::string argv0, path;
    } cases[] = {
        {"velquarto-nowhere", ""},
        {"velquarto", ".:/usr/bin:/bin"},
        {"velquarto", "/usr/bin::/bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0 + " " + c.path);
        std::vector<std::string> env = isolatedEnv(tmp_.path());
        for (std::string& e : env)
            if (e.starts_with("PATH=") && !c.path.empty()) e = "PATH=" + c.path;
        RunResult r = run({.argv = {c.argv0, "--help"}, .file = copy_, .env = env, .cwd = dir_});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, kBanner + "\n" + screen + "\n");
    }
}

}  // namespace
