// The binary's frame: banner, version, option errors, the mode conflict.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using namespace vqtest;

// Puts the binary's path in front as argv[0], so a test lists only the options it is about.
RunResult velquarto(std::vector<std::string> args) {
    args.insert(args.begin(), binaryPath());
    return run({.argv = args});
}

const std::string kBannerColour =
    "\n\x1b[38;5;13;1mVelquarto \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build \x1b[38;5;33m6137\x1b[0m)\n";

TEST(Cli, Version) {
    // Both spellings must give the same bytes: two dashes or one, and a switch alone or with
    // =true.
    for (auto args : {std::vector<std::string>{"--version", "--mono"}, {"-version", "-mono=true"}}) {
        RunResult r = velquarto(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\nVelquarto (version 1.1, build 6137)\n\n\n");
        EXPECT_EQ(r.err, "");
    }
    // Without --mono the banner comes in colour; the two line feeds after it stay the same.
    RunResult c = velquarto({"--version"});
    EXPECT_EQ(c.out, kBannerColour + "\n\n");
}

TEST(Cli, ModeConflictAbortsBeforeTheBanner) {
    RunResult r = velquarto({"--help", "--version", "--mono"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err,
              "ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.\n");
    RunResult c = velquarto({"--daemon", "--showcfg"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err,
              "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mOption --foreground, --daemon, --showcfg, --help, and --version "
              "are mutually exclusive.\x1b[0m\n");
}

TEST(Cli, ParserErrorsGoToStderrWithTheListing) {
    RunResult r = velquarto({"--verbose"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -verbose\nUsage of " + binaryPath() +
                                  ":\n  -config string\n"))
        << r.err;
    RunResult h = velquarto({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, "");
    EXPECT_TRUE(h.err.starts_with("Usage of " + binaryPath() + ":\n")) << h.err;
    EXPECT_TRUE(h.err.ends_with("  -version\n    \tDisplay version information.\n"));
}

}  // namespace
