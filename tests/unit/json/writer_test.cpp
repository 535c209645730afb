// String literal escapes and the indented layout.
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace vq::json {
namespace {

TEST(JsonString, Escapes) {
    struct Case {
        std::string_view in, want;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view("\0\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
        {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"\xff", R"("\ufffd")"},
        {"a\xe2\x82", R"("a\ufffd\ufffd")"},          // cut short: one replacement per byte
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
        {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.in;
}

TEST(IndentJson, Layout) {
    struct Case {
        std::string_view in, prefix, indent, want;
    } cases[] = {
        {"{}", "", "    ", "{}"},
        {"[]", "", " ", "[]"},
        {"7", "", " ", "7"},
        {R"({"a":1})", "", " ", "{\n \"a\": 1\n}"},
        {R"({"a":[],"b":{},"c":[1,"x",null]})", "", "    ",
         "{\n    \"a\": [],\n    \"b\": {},\n    \"c\": [\n        1,\n        \"x\",\n        null\n    ]\n}"},
        {R"([[{"k":true}]])", "", " ", "[\n [\n  {\n   \"k\": true\n  }\n ]\n]"},
        {R"({"a":1})", ">", "\t", "{\n>\t\"a\": 1\n>}"},
        {" { \"a\" :\t[ 1 , 2 ]\r\n}\n", "", " ", "{\n \"a\": [\n  1,\n  2\n ]\n}"},
        {R"(["{[,:]}\"\u00e9"])", "", " ", "[\n \"{[,:]}\\\"\\u00e9\"\n]"},
        {"[-0.5e+3,0,1E9]", "", "", "[\n-0.5e+3,\n0,\n1E9\n]"},
    };
    for (const auto& c : cases) {
        auto got = indentJson(c.in, c.prefix, c.indent);
        // Reading *got needs a value, so a failure stops the test here.
        ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(IndentJson, RefusesInvalidJson) {
    // The inputs cover missing or cut-off values, misplaced commas, malformed numbers and words,
    // bad escapes, a raw control character, and brackets or text left over after a complete value.
    for (std::string_view in :
         {"",         " ",           "{",        "[1,]", "{\"a\"}", "{\"a\":}", "{,}", "{1:2}",
          "[1 2]",    "01",          "1.",       "-",    "1e",      "tru",      "nul", "\"abc",
          "\"a\\x\"", "\"\\u12g4\"", "\"\x01\"", "{}}",  "[] []",   "]",        "[}",  "{\"a\":1]"}) {
        auto got = indentJson(in, "", " ");
        EXPECT_FALSE(got.ok()) << in << " gave " << *got;
    }
    // Offsets count from 0: "[" is 0, "1" is 1, the comma is 2 and "}" is 3. After a comma only a
    // value may follow, hence the wording.
    EXPECT_EQ(indentJson("[1,}", "", " ").error().text(),
              "invalid character \"}\" at offset 3 looking for the "
              "beginning of a value");
    // Input that simply ends gets its own message, without an offset.
    EXPECT_EQ(indentJson("{\"a\":", "", " ").error().text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace vq::json
