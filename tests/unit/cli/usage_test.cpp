// The usage screen against its fixture: a directory, a directory holding '%', and a failed lookup.
#include "cli/usage.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/process.hpp"

namespace vq::cli {
namespace {

// The directory goes in as plain text, so percent signs in it reach the expected screen unchanged.
std::string expectedScreen(std::string_view dir) {
    return replaceAll(vqtest::fixture("usage/screen.txt"), "{dir}", dir);
}

TEST(Usage, ScreenNamesTheExecutableDirectory) {
    // With an empty fixture the expected screens below would be empty too.
    ASSERT_NE(vqtest::fixture("usage/screen.txt"), "");
    EXPECT_EQ(usageScreen(std::string("/usr/local/bin")), expectedScreen("/usr/local/bin"));
    EXPECT_EQ(usageScreen(std::string("/opt/a%sb%d%%")), expectedScreen("/opt/a%sb%d%%"));
}

TEST(Usage, FailedLookupGivesTheFixedLocationLine) {
    // Passing "{dir}" as the directory leaves the placeholder in place, so the two lines to
    // replace can be found by it.
    std::string want =
        replaceAll(expectedScreen("{dir}"),
                   "      - \x1b[38;5;27m{dir}/velquarto.json\x1b[0m\n"
                   "        (directory where the command is located)\n",
                   "      - \x1b[38;5;27mvelquarto.json\x1b[0m in the directory where the command is located\n");
    // Shows that the replacement found its text; otherwise `want` would be the ordinary screen.
    ASSERT_NE(want, expectedScreen("{dir}"));
    EXPECT_EQ(usageScreen(Error("no executable")), want);
}

}  // namespace
}  // namespace vq::cli
