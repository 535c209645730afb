// The JSON display renderer: case tables for every line class and value kind, wrapping, and the
// plain form as the coloured form without its escape sequences over generated documents.
#include "render/json_display.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"

namespace vq::render {
namespace {

std::string paint(std::string_view sgr, std::string_view text) {
    return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}
std::string key(std::string_view k, std::string_view sgr = "34") {
    return "\x1b[" + std::string(sgr) + "m" + std::string(k) + "\x1b[31;1m: \x1b[0m";
}
std::string comma(std::string_view c) { return paint("31;1", c) + "\n"; }
std::string bracket(std::string_view b) { return paint("35;1", b) + "\n"; }
std::string bracketComma(std::string_view b, std::string_view c = ",") {
    return "\x1b[35;1m" + std::string(b) + "\x1b[31;1m" + std::string(c) + "\x1b[0m\n";
}
std::string str(std::string_view s) { return paint("38;5;33", s); }
std::string other(std::string_view s) { return paint("38;5;205", s); }
std::string blanks(size_t n) { return std::string(n, ' '); }

TEST(DecodeEscapeText, OnlyTheThreeLowerCaseEscapes) {
    EXPECT_EQ(decodeEscapeText(R"(a\u003cb\u003e\u0026c)"), "a<b>&c");
    EXPECT_EQ(decodeEscapeText(R"(\u003C\u003E\u0026\u0027\n\")"), R"(\u003C\u003E&\u0027\n\")");
    EXPECT_EQ(decodeEscapeText(R"(\u0026u003c)"), "&u003c");  // one pass: a result is not read again
    // An escape cut short is left as it is.
    EXPECT_EQ(decodeEscapeText(R"(\u002)"), R"(\u002)");
    EXPECT_EQ(decodeEscapeText(""), "");
}

// column is where the text starts on its line, and marker is put before each inserted break, after
// a blank.
struct WrapCase {
    const char* name;
    std::string text;
    int column, width;
    std::string marker;
    std::string want;
};

TEST(MultiLines, Table) {
    // The first room is width - column - 2: 20 - 6 - 2 = 12 bytes. Later lines are indented by
    // column + 1, here 7, which leaves 20 - 7 - 2 = 11. The indent is capped at width / 2 + 1, so
    // column 14 gives 11 blanks and 7 bytes. A first room of 0 still breaks, but at column 19 it
    // is -1 and the text comes back unchanged, line feeds included. So does column 2 at width 5,
    // where the later lines would have 5 - 3 - 2 = 0 bytes.
    const std::vector<WrapCase> cases = {
        {"fits the first room exactly", "abcdefghijkl", 6, 20, "", "abcdefghijkl"},
        {"one byte more moves", "abcdefghijklm", 6, 20, "", "abcdefghijkl \n" + blanks(7) + "m"},
        {"continuation room", std::string(12, 'a') + std::string(11, 'b') + "c", 6, 20, "",
         std::string(12, 'a') + " \n" + blanks(7) + std::string(11, 'b') + " \n" + blanks(7) + "c"},
        {"marker before each break", "abcdefghijklm", 6, 20, "+", "abcdefghijkl +\n" + blanks(7) + "m"},
        {"line feed becomes the escape", "ab\ncd", 6, 20, "", "ab\\n \n" + blanks(7) + "cd"},
        {"trailing line feed", "ab\n", 6, 20, "", "ab\\n \n" + blanks(7)},
        {"cut through an escape", "abcdefghijk\nz", 6, 20, "",
         "abcdefghijk\\ \n" + blanks(7) + "n \n" + blanks(7) + "z"},
        {"indent stops at half the width", "abcdefghijklmno", 14, 20, "",
         "abcd \n" + blanks(11) + "efghijk \n" + blanks(11) + "lmno"},
        {"first room of zero", "abc", 18, 20, "", " \n" + blanks(11) + "abc"},
        {"first room below zero", "ab\ncd", 19, 20, "", "ab\ncd"},
        {"continuation room of zero", "abcdef", 2, 5, "", "abcdef"},
        {"width 0", std::string(300, 'x'), 6, 0, "", std::string(300, 'x')},
        {"empty", "", 6, 20, "", ""},
    };
    for (const WrapCase& c : cases) {
        EXPECT_EQ(multiLines(c.text, c.column, c.width, c.marker), c.want) << c.name;
    }
}

// One input with both expected forms. An empty keyColour asks for the default colour.
struct RenderCase {
    const char* name;
    std::string input;
    int width;
    std::string plain, colour;  // colour without the final extra line feed
    std::string keyColour = "";
};

std::vector<RenderCase> renderCases() {
    const std::string key24 = blanks(8) + "\"" + std::string(14, 'k') + "\"";
    const std::string fits = "\"" + std::string(90, 'x') + "\"";
    const std::string over = "\"" + std::string(91, 'x') + "\"";
    const std::string longElement = blanks(8) + "\"" + std::string(26, 'a') + "\"";
    return {
        {"every value kind",
         "{\n"
         "    \"a\": \"x\\u003cy\",\n"
         "    \"n\": 5,\n"
         "    \"t\": true,\n"
         "    \"f\": false,\n"
         "    \"z\": null,\n"
         "    \"e\": [],\n"
         "    \"o\": {},\n"
         "    \"w\":  {\n"
         "    \"s\": {\n"
         "        \"k\": -1.5\n"
         "    },\n"
         "    \"l\": [\n"
         "    ]\n"
         "}",
         120,
         "{\n    \"a\": \"x<y\",\n    \"n\": 5,\n    \"t\": true,\n    \"f\": false,\n    \"z\": null,\n"
         "    \"e\": [],\n    \"o\": {},\n    \"w\":  {\n    \"s\": {\n        \"k\": -1.5\n    },\n"
         "    \"l\": [\n    ]\n}\n",
         bracket("{") + key("    \"a\"") + str("\"x<y\"") + comma(",") + key("    \"n\"") + other("5") + comma(",") +
             key("    \"t\"") + paint("32", "true") + comma(",") + key("    \"f\"") + paint("32", "false") +
             comma(",") + key("    \"z\"") + paint("38;5;209", "null") + comma(",") + key("    \"e\"") +
             paint("35;1", "[]") + comma(",") + key("    \"o\"") + paint("35;1", "{}") + comma(",") + key("    \"w\"") +
             paint("35;1", " {") + comma("") + key("    \"s\"") + bracket("{") + key("        \"k\"") + other("-1.5") +
             comma("") + bracketComma("    }") + key("    \"l\"") + bracket("[") + other("    ]") + comma("") +
             bracket("}")},
        {"empty input", "", 120, "\n", other("") + comma("")},
        {"key colour argument", "\"k\": 1", 120, "\"k\": 1\n", key("\"k\"", "1;36") + other("1") + comma(""), "1;36"},
        {"first separator splits inside the key", "\"a: b\": \"c: d\"", 120, "\"a: b\": \"c: d\"\n",
         key("\"a") + other("b\": \"c: d\"") + comma("")},
        {"upper-case and other escapes stay", "\"k\": \"\\u003C\\u0026\\u0027\\\\\"", 120,
         "\"k\": \"\\u003C&\\u0027\\\\\"\n", key("\"k\"") + str("\"\\u003C&\\u0027\\\\\"") + comma("")},
        {"string exactly as long as the first room", key24 + ": " + fits + ",", 120, key24 + ": " + fits + ",\n",
         key(key24) + str(fits) + comma(",")},
        {"one byte over the first room", key24 + ": " + over + ",", 120,
         key24 + ": " + over.substr(0, 92) + " \n" + blanks(27) + "\",\n",
         key(key24) + str(over.substr(0, 92) + " \n" + blanks(27) + "\"") + comma(",")},
        {"width 0 never wraps", key24 + ": " + over, 0, key24 + ": " + over + "\n", key(key24) + str(over) + comma("")},
        {"line-feed escape gives unwrapped lines", "    \"custom\": \"first\\nsecond \\u0026 third line\",", 20,
         "    \"custom\": \"first\n" + blanks(15) + "second & third line\",\n",
         key("    \"custom\"") + str("\"first") + "\n" + str(blanks(15) + "second & third line\"") + comma(",")},
        {"array of strings wraps at the key's column",
         "    \"ca\": [\n" + longElement + ",\n        \"b\"\n    ],\n    \"x\": 1", 30,
         "    \"ca\": [\n        \"aaaaaaaaa \n" + blanks(11) + std::string(17, 'a') + " \n" + blanks(11) +
             "\",\n        \"b\"\n    ],\n    \"x\": 1\n",
         key("    \"ca\"") + bracket("[") +
             str("        \"aaaaaaaaa \n" + blanks(11) + std::string(17, 'a') + " \n" + blanks(11) + "\"") +
             comma(",") + str("        \"b\"") + comma("") + bracketComma("    ]") + key("    \"x\"") + other("1") +
             comma("")},
        {"array of objects", "\"tunnels\": [\n    {\n        \"a\": 1\n    },\n    {\n        \"a\": 2\n    }\n]", 120,
         "\"tunnels\": [\n    {\n        \"a\": 1\n    },\n    {\n        \"a\": 2\n    }\n]\n",
         key("\"tunnels\"") + bracket("[") + paint("35;1", "    {") + comma("") + key("        \"a\"") + other("1") +
             comma("") + bracketComma("    }") + bracket("    {") + key("        \"a\"") + other("2") + comma("") +
             bracket("    }") + bracket("]")},
        {"comment outside and inside an array", "// top\n\"l\": [\n    \"a\",\n    # note\n    \"b\"\n]", 120,
         "// top\n\"l\": [\n    \"a\",\n    # note\n    \"b\"\n]\n",
         paint("37", "// top") + "\n" + key("\"l\"") + bracket("[") + str("    \"a\"") + comma(",") +
             other("    # note") + comma("") + str("    \"b\"") + comma("") + bracket("]")},
        {"blanks after a closing bracket's comma stay behind it", "    },  \n], ", 120, "    },  \n], \n",
         bracketComma("    }", ",  ") + bracketComma("]", ", ")},
        {"input ending with a line feed", "{\n}\n", 120, "{\n}\n\n",
         bracket("{") + bracket("}") + other("") + comma("")},
    };
}

TEST(JsonDisplay, Table) {
    for (const RenderCase& c : renderCases()) {
        EXPECT_EQ(PlainJSON(c.input, c.width), c.plain) << c.name;
        // The coloured form ends with one line feed more than the table holds.
        EXPECT_EQ(ColorJSON(c.input, c.keyColour, c.width), c.colour + "\n") << c.name;
    }
}

// Documents in the indenter's layout: four spaces per level, one key, value or bracket per line; with
// trailing blanks, some lines end in blanks after their comma or closing bracket, as hand-made text may.
class DocumentGenerator {
public:
    DocumentGenerator(unsigned seed, bool lineFeedEscapes, bool trailingBlanks = false)
        : rng_(seed), lineFeeds_(lineFeedEscapes), trailingBlanks_(trailingBlanks) {}

    // Starts at level 0 with room for three nested containers below the root object.
    std::string document() { return object(0, 3); }

private:
    // Gives 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    static std::string pad(int level) { return std::string(static_cast<size_t>(level) * 4, ' '); }

    std::string stringValue() {
        // Escapes are whole pieces, so a string never holds half of one. "é" takes two bytes,
        // which matters because wrapping counts bytes.
        static const std::vector<std::string> pieces = {"a",    "bc",   " ",     "\\u003c", "\\u003e", "\\u0026",
                                                        "\\\"", "\\\\", "x y z", "\\u003C", "é",       "0123456789"};
        std::string s = "\"";
        for (int n = pick(40); n > 0; --n) {
            s += pieces[static_cast<size_t>(pick(static_cast<int>(pieces.size())))];
            // With the flag off no number is drawn here, so the same seed gives different
            // documents for the two settings.
            if (lineFeeds_ && pick(30) == 0) s += "\\n";
        }
        return s + "\"";
    }

    // level is that of the line on which the value starts, and its closing bracket returns to it.
    // At depth 0 only 0 to 5 can be drawn, so cases 6 to 8 are out of reach and the recursion
    // ends. Cases 4 and 5 fall to the default, which makes strings more frequent.
    std::string value(int level, int depth) {
        switch (pick(depth > 0 ? 9 : 6)) {
            case 0:
                return "true";
            case 1:
                return "null";
            case 2:
                return std::to_string(pick(100000) - 500);
            case 3:
                return pick(2) ? "[]" : "{}";
            case 6:
                return object(level, depth - 1);
            case 7:
                return array(level, depth - 1, true);
            case 8:
                return array(level, depth - 1, false);
            default:
                return stringValue();
        }
    }

    template <class Item>
    std::string block(char open, char close, int level, int count, Item item) {
        std::string s(1, open);
        s += "\n";
        for (int i = 0; i < count; ++i) s += pad(level + 1) + item() + (i + 1 < count ? "," : "") + blanks() + "\n";
        return s + pad(level) + close;
    }

    std::string object(int level, int depth) {
        static const std::vector<std::string> keys = {"tunnels",  "listen",      "custom",        "ca",      "cert",
                                                      "key_file", "pass_phrase", "client-verify", "timeout", "x"};
        // There is at least one member, so empty containers arise only as "[]" or "{}" in value().
        // Keys may repeat, and none contains ": ", so the first separator of a line is the real
        // one.
        return block('{', '}', level, 1 + pick(5), [&] {
            return "\"" + keys[static_cast<size_t>(pick(static_cast<int>(keys.size())))] +
                   "\": " + value(level + 1, depth);
        });
    }

    // The caller has already taken one off depth, and the objects inside get the same depth, so an
    // array and its objects together use up one step.
    std::string array(int level, int depth, bool ofStrings) {
        return block('[', ']', level, 1 + pick(4),
                     [&] { return ofStrings ? stringValue() : object(level + 1, std::max(depth, 0)); });
    }

    std::string blanks() { return std::string(trailingBlanks_ ? static_cast<size_t>(pick(6) / 2) : 0, ' '); }

    std::mt19937 rng_;
    bool lineFeeds_;
    bool trailingBlanks_;
};

std::string withoutEscapeSequences(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            // i moves to the closing "m" and the loop's ++i steps past it. An unfinished sequence
            // drops the rest of the text, while an escape byte without "[" is kept.
            i = s.find('m', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        out += s[i];
    }
    return out;
}

TEST(JsonDisplay, PlainIsColourWithoutEscapeSequences) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::string doc = DocumentGenerator(seed, seed % 2 == 0, seed % 3 == 0).document();
        for (int width : {0, 40, 80, 120}) {
            std::string colour = ColorJSON(doc, "", width);
            ASSERT_TRUE(colour.ends_with("\n\n")) << doc;
            colour.pop_back();
            ASSERT_EQ(PlainJSON(doc, width), withoutEscapeSequences(colour)) << "width " << width << "\n" << doc;
        }
    }
}

// Without line-feed escapes every string can be wrapped, so no display line runs past the width; unwrapped,
// the display is the input line for line with the three escapes decoded, blanks at line ends included.
TEST(JsonDisplay, WrappedLinesFitTheWidth) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::string doc = DocumentGenerator(seed, false, seed % 3 == 0).document();
        EXPECT_EQ(PlainJSON(doc, 0), decodeEscapeText(doc) + "\n");
        for (int width : {60, 80, 120}) {
            std::string plain = PlainJSON(doc, width);
            for (std::string_view line : split(plain, "\n")) {
                ASSERT_LT(line.size(), static_cast<size_t>(width)) << line << "\n" << plain;
            }
        }
    }
}

}  // namespace
}  // namespace vq::render
