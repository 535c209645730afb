// The option grammar: argument vectors to settings, or to the parser's line and status.
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include "cli/version.hpp"

namespace vq::cli {
namespace {

struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty: parsing goes on
    int status = 0;
};

TEST(Options, ErrorsAndListing) {
    // The last row shows that -h ends the parsing: --bogus after it is not reported, and the
    // status is 0. Both --mono= and --mono=yes are refused as booleans, so an empty value does not
    // count as true.
    const std::vector<Case> cases = {
        {{"--verbose"}, "flag provided but not defined: -verbose", 2},
        {{"-x=1"}, "flag provided but not defined: -x", 2},
        {{"---mono"}, "bad flag syntax: ---mono", 2},
        {{"-=x"}, "bad flag syntax: -=x", 2},
        {{"--=mono"}, "bad flag syntax: --=mono", 2},
        {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error", 2},
        {{"--mono="}, "invalid boolean value \"\" for -mono: parse error", 2},
        {{"--config"}, "flag needs an argument: -config", 2},
        {{"-h"}, "Usage of prog:", 0},
        {{"--h"}, "Usage of prog:", 0},
        {{"--mono", "-h", "--bogus"}, "Usage of prog:", 0},
    };
    for (const Case& c : cases) {
        ParseOutcome r = parseOptions("prog", c.args);
        ASSERT_TRUE(r.stop) << c.args[0];
        EXPECT_EQ(r.status, c.status) << c.args[0];
        // After an error the output is the error's line and then the listing. For -h it is the
        // listing alone, whose own first line is "Usage of prog:", so both checks hold for every
        // row.
        EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
        EXPECT_TRUE(r.output.ends_with(optionListing("prog")));
    }
}

TEST(Options, ListingBytes) {
    EXPECT_EQ(optionListing("./vq"),
              "Usage of ./vq:\n"
              "  -config string\n    \tSpecify a configuration file.\n"
              "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
              "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
              "  -help\n    \tDisplay the usage.\n"
              "  -mono\n    \tDisable to colorize the output.\n"
              "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
              "  -show-pid\n    \tShow process ID.\n"
              "  -showcfg\n    \tShow current configuration.\n"
              "  -version\n    \tDisplay version information.\n");
}

TEST(Options, Grammar) {
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
    // returns the settings. A vector that stops the parser is still reported, with its output.
    auto parse = [](std::vector<std::string> args) {
        ParseOutcome r = parseOptions("p", args);
        EXPECT_FALSE(r.stop) << r.output;
        return r.settings;
    };
    EXPECT_TRUE(parse({"-version"}).version);
    EXPECT_TRUE(parse({"--mono=true"}).mono);
    // The last of a repeated option wins, and F is one of the accepted spellings of false.
    EXPECT_FALSE(parse({"--mono", "--mono=F"}).mono);
    EXPECT_FALSE(parse({"--version=false"}).version);
    for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parse({std::string("-mono=") + v}).mono);

    // An option that needs a value takes the next argument whatever it looks like, so --mono
    // becomes the file name here and does not set the flag.
    Settings s = parse({"--config", "--mono"});
    EXPECT_EQ(s.config, "--mono");
    EXPECT_FALSE(s.mono);
    EXPECT_EQ(parse({"-config=a=b"}).config, "a=b");
    // An empty value after = is a value: it replaces the earlier "x", where a bare --config at the
    // end is an error.
    EXPECT_EQ(parse({"--config=x", "--config="}).config, "");
    EXPECT_EQ(parse({"--config", "a", "-config", "b"}).config, "b");

    // The first argument that is no option ends the parsing, and so do "-" and "--"; the --showcfg
    // behind them stays unread.
    EXPECT_FALSE(parse({"somefile", "--showcfg"}).showcfg);
    EXPECT_FALSE(parse({"-", "--showcfg"}).showcfg);
    EXPECT_FALSE(parse({"--", "--showcfg"}).showcfg);
    EXPECT_TRUE(parse({"--showcfg", "--", "--bogus"}).showcfg);
    // The helper's own check matters here: --bogus would stop the parser if it were read past "x".
    EXPECT_FALSE(parse({"--mono", "x", "--bogus"}).help);
}

TEST(Options, ModeConflicts) {
    Settings s;
    s.help = s.version = true;
    EXPECT_TRUE(modesConflict(s));
    Settings one;
    // These four may be set together, while help and version above exclude each other.
    one.foreground = one.showPid = one.passphrase = one.mono = true;
    EXPECT_FALSE(modesConflict(one));
}

TEST(Build, KeywordsRaiseTheBuildNumber) {
    EXPECT_EQ(AtoiDef("-12"), -12);
    EXPECT_EQ(AtoiDef("12x"), 0);
    EXPECT_EQ(AtoiDef("99999999999"), 0);
    // The build number is kept between calls, so the order counts: the two keywords that give no
    // number must come while it is still 0.
    GetBuild("no colon 99999");
    EXPECT_EQ(buildNumber(), 0);
    GetBuild("$Rev: 12a $");
    EXPECT_EQ(buildNumber(), 0);
    GetBuild(kMainRevision);
    for (auto k : kOtherRevisions) GetBuild(k);
    EXPECT_EQ(buildNumber(), 6137);
    // A lower revision does not bring the number down: 100 after 6137 leaves 6137.
    GetBuild("$Rev:  100 $");
    EXPECT_EQ(buildNumber(), 6137);
    EXPECT_EQ(versionBanner(true), "\nVelquarto (version 1.1, build 6137)\n");
}

}  // namespace
}  // namespace vq::cli
