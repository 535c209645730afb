// Indented JSON text to display text: each line is classified by its own text, never parsed as JSON.
#include "render/json_display.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"

namespace vq::render {
namespace {

constexpr std::string_view kDefaultKey = "34";
constexpr std::string_view kPunctuation = "31;1";
constexpr std::string_view kBracket = "35;1";
constexpr std::string_view kBoolean = "32";
constexpr std::string_view kNull = "38;5;209";
constexpr std::string_view kString = "38;5;33";
constexpr std::string_view kOther = "38;5;205";
constexpr std::string_view kComment = "37";

// Collects the display text; the plain form writes the same text and drops every colour, so both
// forms share one layout.
class Painter {
public:
    explicit Painter(bool colour) : colour_(colour) {}

    void raw(std::string_view s) { out_ += s; }
    void span(std::string_view text, std::string_view sgr) {
        open(sgr);
        out_ += text;
        reset();
    }
    // Two colours in a row closed by a single reset.
    void pair(std::string_view first, std::string_view firstSgr, std::string_view second, std::string_view secondSgr) {
        open(firstSgr);
        out_ += first;
        open(secondSgr);
        out_ += second;
        reset();
    }
    std::string take() { return std::move(out_); }

private:
    void open(std::string_view sgr) {
        if (!colour_) return;
        out_ += "\x1b[";
        out_ += sgr;
        out_ += 'm';
    }
    void reset() {
        if (colour_) out_ += "\x1b[0m";
    }

    bool colour_;
    std::string out_;
};

// A string value holding line-feed escapes is shown one line per segment, the later ones starting one
// column right of the opening quote; these lines are never wrapped.
void renderSegments(Painter& p, std::string_view line, std::string_view value) {
    std::vector<std::string_view> segments = split(value, "\\n");
    std::string indent(line.find(trimSpace(value)) + 1, ' ');
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string text = decodeEscapeText(segments[i]);
        p.span(i == 0 ? text : indent + text, kString);
        if (i + 1 < segments.size()) p.raw("\n");
    }
}

void renderValue(Painter& p, std::string_view line, std::string_view value, bool comma, int valueColumn, int width) {
    if (value == "true" || value == "false") {
        p.span(value, kBoolean);
    } else if (value == "null") {
        p.span(value, kNull);
    } else if (startsWith(trimChars(value, " "), "\"")) {
        if (value.find("\\n") != std::string_view::npos) {
            renderSegments(p, line, value);
        } else {
            p.span(multiLines(decodeEscapeText(value), valueColumn, width, ""), kString);
        }
    } else if (value == "[]" || value == "{}" || trimSpace(value) == "{") {
        p.span(value, kBracket);
    } else {
        p.span(value, kOther);
    }
    p.span(comma ? "," : "", kPunctuation);
    p.raw("\n");
}

std::string render(std::string_view text, bool colour, std::string_view keyColour, int width) {
    Painter p(colour);
    bool inArray = false;  // every line up to the first one without a trailing comma is an element
    int valueColumn = 0;
    for (std::string_view line : split(text, "\n")) {
        std::string_view t = trimChars(line, " ");
        if (!inArray) {
            if (startsWith(t, "//") || startsWith(t, "#")) {
                p.span(line, kComment);
                p.raw("\n");
                continue;
            }
            if (t == "{" || t == "[" || t == "}" || t == "]") {
                p.span(line, kBracket);
                p.raw("\n");
                continue;
            }
            if (t == "]," || t == "},") {
                // Blanks after the comma go with it, so that both forms keep the line's text.
                const size_t comma = line.rfind(',');
                p.pair(line.substr(0, comma), kBracket, line.substr(comma), kPunctuation);
                p.raw("\n");
                continue;
            }
        }
        std::string_view value = line;
        if (inArray) {
            inArray = endsWith(line, ",");
        } else if (size_t sep = line.find(": "); sep != std::string_view::npos) {
            std::string_view key = line.substr(0, sep);
            value = line.substr(sep + 2);
            p.pair(key, keyColour, ": ", kPunctuation);
            valueColumn = static_cast<int>(key.size()) + 2;
            if (value == "{" || value == "[") {
                p.span(value, kBracket);
                p.raw("\n");
                inArray = value == "[";
                continue;
            }
        }
        bool comma = endsWith(value, ",");
        if (comma) value.remove_suffix(1);
        renderValue(p, line, value, comma, valueColumn, width);
    }
    return p.take();
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
    return render(text, true, keyColour.empty() ? kDefaultKey : keyColour, width) + "\n";
}

std::string PlainJSON(std::string_view text, int width) { return render(text, false, {}, width); }

std::string multiLines(std::string_view text, int valueColumn, int width, std::string_view marker) {
    const int indent = std::max(0, std::min(valueColumn, width / 2));
    const int firstRoom = width - valueColumn - 2;
    const int nextRoom = width - indent - 3;
    // A continuation line without room for one byte would cut for ever, and a first line that is already
    // past the width has no place to cut: such narrow displays are not wrapped at all.
    if (width <= 0 || firstRoom < 0 || nextRoom < 1) return std::string(text);
    const std::string lineBreak = " " + std::string(marker) + "\n";

    std::string out;
    std::vector<std::string_view> segments = split(text, "\n");
    bool firstChunk = true;
    for (size_t i = 0; i < segments.size(); ++i) {
        const bool lastSegment = i + 1 == segments.size();
        std::string segment(segments[i]);
        if (!lastSegment) segment += "\\n";
        std::string_view rest = segment;
        do {
            if (!firstChunk) out.append(static_cast<size_t>(indent) + 1, ' ');
            const auto room = static_cast<size_t>(firstChunk ? firstRoom : nextRoom);
            const size_t take = std::min(rest.size(), room);
            out += rest.substr(0, take);
            rest.remove_prefix(take);
            firstChunk = false;
            if (!rest.empty()) out += lineBreak;
        } while (!rest.empty());
        if (!lastSegment) out += lineBreak;
    }
    return out;
}

std::string decodeEscapeText(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 3> kEscapes{{
        {"\\u0026", '&'},
        {"\\u003c", '<'},
        {"\\u003e", '>'},
    }};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto hit = std::find_if(kEscapes.begin(), kEscapes.end(),
                                [&](const auto& e) { return text.substr(i, e.first.size()) == e.first; });
        if (hit != kEscapes.end()) {
            out += hit->second;
            i += hit->first.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace vq::render
