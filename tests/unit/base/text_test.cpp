// Trimming, splitting and number parsing.
#include "base/text.hpp"

#include <gtest/gtest.h>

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

TEST(Text, LowerCaseCoversUnicodeLetters) {
    const std::pair<std::string, std::string> cases[] = {
        {"MaxVersion", "maxversion"},
        {"\xc3\x84\xc3\x96\xc3\x9c\xc3\x9f", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f"},  // ÄÖÜß: ß has no simple lower
        {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"},  // ΣΟΦΙΑ
        {"\xd0\x96\xd0\x81", "\xd0\xb6\xd1\x91"},                                                  // ЖЁ
        {"\xc4\x80\xc4\x81\xc4\x82", "\xc4\x81\xc4\x81\xc4\x83"},  // ĀāĂ: pairs in a run
        {"\xc4\xb0", "i"},                                         // İ
        {"\xe2\x84\xaa", "k"},                                     // KELVIN SIGN
        {"\xe2\x85\xa0", "\xe2\x85\xb0"},                          // Roman numeral Ⅰ
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                  // Deseret, past U+FFFF
        {"\xef\xbc\xa1", "\xef\xbd\x81"},                          // fullwidth Ａ
        {"\xc3\x9f\xe2\x80\x80-9_", "\xc3\x9f\xe2\x80\x80-9_"},    // nothing to lower
        {"A\xc3\xff\xc4\xb0", "a\xc3\xffi"},                       // broken bytes stay
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(toLower(in), want) << in;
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
