// The configuration search in process: what it reports for a named file and for the default places,
// and that the daemon copy's clean-up runs whether or not the named file could be read.
#include "config/locate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/env.hpp"
#include "support/process.hpp"
#include "support/reports.hpp"

namespace vq::config {
namespace {

TEST(ReadConfig, ReportsOfANamedFileAndOfTheSearch) {
    vqtest::TempDir root;
    const std::string good = root.write("good.json", "{\"user\": \"u\"}\n");
    const std::string broken = root.write("broken.json", "{\n{\n");
    const std::string missing = root.file("missing.json");
    const std::string home = root.write("home/.keep", "");
    const std::string exec = root.write("bin/velquarto", "");
    ASSERT_EQ(::chmod(exec.c_str(), 0755), 0);
    const std::string execBroken = root.write("bin/velquarto.json", "[\n{\n{\n");
    vqtest::ScopedEnv isolated("HOME", root.file("home"));

    struct Case {
        const char* name;
        std::string option, argv0;
        std::vector<std::string> reports;
        std::string path;  // the located path when nothing aborted
    };
    const Case cases[] = {
        {"a named file", good, "", {}, good},
        {"a named file that does not exist",
         missing,
         "",
         {"abort 3: Failed to read configuration file: " + missing + ". | stat " + missing +
          ": No such file or directory"}},
        {"a named file the preprocessor refuses",
         broken,
         "",
         {"abort 3: Failed to read configuration file: " + broken +
          ". | Invalid left delimiter ({[) in line 2 of file " + broken}},
        {"no file at home, a broken one beside the executable",
         "",
         exec,
         {"abort 3: Failed to read configuration file: " + execBroken +
          ". | Invalid left delimiter ({[) in line 3 of file " + execBroken}},
    };
    for (const Case& c : cases) {
        int cleanUps = 0;
        Outcome<LoadedConfig> out = readConfig(c.option, c.argv0, [&] { ++cleanUps; });
        EXPECT_EQ(vqtest::describe(out), c.reports) << c.name;
        EXPECT_EQ(cleanUps, c.option.empty() ? 0 : 1) << c.name;
        if (out.ok()) {
            EXPECT_EQ(out.value.path, c.path) << c.name;
            EXPECT_EQ(out.value.config.User, "u") << c.name;
        }
    }
}

// The last default place is outside the test's reach, so this needs a machine without it.
TEST(ReadConfig, AFailedLookupWarnsAndTheSearchGoesOn) {
    if (::access("/etc/velquarto/config.json", F_OK) == 0) GTEST_SKIP() << "/etc/velquarto/config.json exists";
    vqtest::TempDir home;
    vqtest::ScopedEnv isolated("HOME", home.path());
    Outcome<LoadedConfig> out = readConfig("", "");
    EXPECT_EQ(
        vqtest::describe(out),
        (std::vector<std::string>{"warning: Failed to fetch executable path. | the argument list holds no program name",
                                  "abort 2: Cannot find configuration file."}));
}

}  // namespace
}  // namespace vq::config
