// The message writer's bytes in both forms, the error trailer, formats never taken from data, and
// reports shown as the two message forms.
#include "cli/console.hpp"

#include <gtest/gtest.h>

namespace vq::cli {
namespace {

std::string line(bool exit, int level, bool mono, std::string_view fmt, FormatArgs args, const Status& err = {}) {
    return messageLine(exit, level, mono, fmt, std::span(args.begin(), args.size()), err);
}

TEST(MessageLine, MonoKinds) {
    EXPECT_EQ(line(false, 0, true, "Start successfully.", {}), "SUCCESS: Start successfully.\n");
    EXPECT_EQ(line(true, 0, true, "x", {}), "SUCCESS: x\n");  // level 0 wins over exit
    EXPECT_EQ(line(false, -1, true, "Failed to start tunnel: %s.", {"<a:1 -> b:2>"}),
              "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n");
    EXPECT_EQ(line(true, 4, true, "Failed to get user %s information.", {"nobody"}, Error("E")),
              "ABORTED: Failed to get user nobody information.\n         Error: E.\n");
}

TEST(MessageLine, ColouredWarningWithTrailer) {
    EXPECT_EQ(line(false, -1, false, "Failed to start tunnel: %s.", {"T"}, Error("boom")),
              "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mFailed to start tunnel: \x1b[38;5;32mT\x1b[38;5;208m."
              "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196mboom\x1b[38;5;196m.\x1b[0m\n");
}

TEST(MessageLine, ColouredPlaceholders) {
    EXPECT_EQ(line(true, 2, false, "%d:%s - %d", {1, "x", 2}),
              "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m\x1b[38;5;36m1\x1b[38;5;9m:\x1b[38;5;32mx\x1b[38;5;9m - "
              "\x1b[38;5;36m2\x1b[38;5;9m\x1b[0m\n");
    EXPECT_EQ(line(false, 0, false, "ok", {}), "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mok\x1b[0m\n");
}

TEST(MessageLine, ErrorAndValuesAreNeverFormats) {
    EXPECT_EQ(line(false, -1, true, "m %s", {"%d %s"}, Error("100%d done %s")),
              "WARNING: m %d %s\n         Error: 100%d done %s.\n");
}

// A regular expression that matches exactly the text.
std::string literal(std::string_view text) {
    std::string re;
    for (char ch : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(ch) != std::string_view::npos) re += '\\';
        re += ch;
    }
    return re;
}

// Each kind of report is its message form: the status it ends the process with (the test's own 7 when
// it does not end it), and its line on standard error.
TEST(ConsoleReport, EachKindIsItsMessageForm) {
    struct Case {
        Report report;
        int status;
        std::string line;
    };
    const Case cases[] = {
        {Report::success("Start successfully."), 7, "SUCCESS: Start successfully.\n"},
        {Report::warning("Failed to start tunnel: %s.", {"T"}, Error("E")), 7,
         "WARNING: Failed to start tunnel: T.\n         Error: E.\n"},
        {Report::abort(2, "Tunnel %s listen settings is invalid.", {"T"}, Error("E")), 2,
         "ABORTED: Tunnel T listen settings is invalid.\n         Error: E.\n"},
        {Report::abort(4, "No tunnels were activated."), 4, "ABORTED: No tunnels were activated.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                Console(true).report(c.report);
                exitNow(7);
            },
            testing::ExitedWithCode(c.status), "^" + literal(c.line) + "$");
    }
}

TEST(ConsoleReport, AUnitsWarningsComeBeforeItsAbort) {
    Outcome<int> outcome{.value = 1};
    outcome.warn("first %s", {"a"});
    outcome.warn("second");
    outcome.fail(3, "stop");
    EXPECT_EXIT(Console(true).take(std::move(outcome)), testing::ExitedWithCode(3),
                "^WARNING: first a\nWARNING: second\nABORTED: stop\n$");
}

}  // namespace
}  // namespace vq::cli
