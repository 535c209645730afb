// Trimming, splitting and number parsing.
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace vq {
namespace {

TEST(Text, TrimSpaceHandlesUnicodeWhiteSpace) {
    EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\r\n"), "a b");
    // The bytes c2 a0 and c2 85 are U+00A0 and U+0085, so whole sequences have to be cut at either
    // end.
    EXPECT_EQ(trimSpace("\xc2\xa0x\xc2\x85"), "x");
    EXPECT_EQ(trimSpace("\xe3\x80\x80x\xe2\x80\xa8"), "x");
    EXPECT_EQ(trimSpace("   "), "");
    EXPECT_EQ(trimSpace("\xc2"), "\xc2");  // a broken sequence is no space
}

TEST(Text, SplitAndReplace) {
    EXPECT_EQ(split("a;b;;", ";"), (std::vector<std::string_view>{"a", "b", "", ""}));
    // The limit counts pieces: with 2, the second piece keeps the rest, colon and all.
    EXPECT_EQ(split("k:v:w", ":", 2), (std::vector<std::string_view>{"k", "v:w"}));
    EXPECT_EQ(split("", ";"), (std::vector<std::string_view>{""}));
    // The replacement holds the pattern itself, so replaced text must not be searched again.
    EXPECT_EQ(replaceAll("%s-%s", "%s", "<%s>"), "<%s>-<%s>");
}

TEST(Text, Numbers) {
    EXPECT_EQ(parseInt32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parseInt32("+12"), 12);
    // One past INT32_MAX fails rather than wrapping.
    EXPECT_FALSE(parseInt32("2147483648"));
    EXPECT_FALSE(parseInt32("1a"));
    EXPECT_FALSE(parseInt32("-"));
    EXPECT_EQ(parseUint32("4294967295"), 4294967295u);
    EXPECT_FALSE(parseUint32("-1"));
    EXPECT_FALSE(parseUint32("4294967296"));
}

}  // namespace
}  // namespace vq
