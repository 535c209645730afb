// The message writer's bytes in both forms, the error trailer, and formats never taken from data.
#include <gtest/gtest.h>

#include "base/console.hpp"

namespace vq {
namespace {

// Lets a case pass its arguments as a braced list, which messageLine takes as a span; the default
// err holds no error, so the line gets no trailer.
std::string line(bool exit, int level, bool mono, std::string_view fmt, FormatArgs args, const Status& err = {}) {
    return messageLine(exit, level, mono, fmt, std::span(args.begin(), args.size()), err);
}

TEST(MessageLine, MonoKinds) {
    EXPECT_EQ(line(false, 0, true, "Start successfully.", {}), "SUCCESS: Start successfully.\n");
    EXPECT_EQ(line(true, 0, true, "x", {}), "SUCCESS: x\n");  // level 0 wins over exit
    EXPECT_EQ(line(false, -1, true, "Failed to start tunnel: %s.", {"<a:1 -> b:2>"}),
              "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n");
    // The trailer starts under the message text, nine spaces in for the nine bytes of "ABORTED: ",
    // and gets its own full stop: E becomes E. in the output.
    EXPECT_EQ(line(true, 4, true, "Failed to get user %s information.", {"nobody"}, Error("E")),
              "ABORTED: Failed to get user nobody information.\n         Error: E.\n");
}

TEST(MessageLine, ColouredWarningWithTrailer) {
    EXPECT_EQ(line(false, -1, false, "Failed to start tunnel: %s.", {"T"}, Error("boom")),
              "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mFailed to start tunnel: \x1b[38;5;32mT\x1b[38;5;208m."
              "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196mboom\x1b[38;5;196m.\x1b[0m\n");
}

TEST(MessageLine, ColouredPlaceholders) {
    // Integers take colour 36 and strings 32, and the text colour 9 is set again after each value,
    // even after the last one, where only the reset follows.
    EXPECT_EQ(line(true, 2, false, "%d:%s - %d", {1, "x", 2}),
              "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m\x1b[38;5;36m1\x1b[38;5;9m:\x1b[38;5;32mx\x1b[38;5;9m - "
              "\x1b[38;5;36m2\x1b[38;5;9m\x1b[0m\n");
    EXPECT_EQ(line(false, 0, false, "ok", {}), "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mok\x1b[0m\n");
}

TEST(MessageLine, ErrorAndValuesAreNeverFormats) {
    EXPECT_EQ(line(false, -1, true, "m %s", {"%d %s"}, Error("100%d done %s")),
              "WARNING: m %d %s\n         Error: 100%d done %s.\n");
}

TEST(Format, Verbs) {
    EXPECT_EQ(Format("%s|%d|%v|%v|%%|%q", {"a", 7, "b", 9, "x\"y\n"}), "a|7|b|9|%|\"x\\\"y\\n\"");
    EXPECT_EQ(Format("%s %s", {"one"}), "one %!s(MISSING)");
    EXPECT_EQ(quote("\x01\xff\xc2\xa0\xc3\xa9"), "\"\\x01\\xff\\u00a0\xc3\xa9\"");
}

}  // namespace
}  // namespace vq
