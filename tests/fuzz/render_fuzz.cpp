// Fuzz target: render arbitrary text, and the indenter's layout of any JSON it holds, at a fuzzed
// width, and check that the coloured and the plain display carry the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "render/json_display.hpp"

namespace {

// The coloured display with every SGR sequence taken out.
std::string withoutColours(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.substr(i, 2) == "\x1b[") {
            size_t m = s.find('m', i + 2);
            if (m == std::string_view::npos) std::abort();
            i = m + 1;
        } else {
            out += s[i++];
        }
    }
    return out;
}

void renderBoth(std::string_view text, int width) {
    std::string plain = vq::render::PlainJSON(text, width);
    std::string colour = vq::render::ColorJSON(text, "", width);
    // Text that brings escape characters of its own cannot be told apart from the painting.
    if (text.find('\x1b') == std::string_view::npos && withoutColours(colour) != plain + "\n") std::abort();
}

}  // namespace

// The first two bytes give the width (any 16-bit value, negative ones included), the third the value
// column for multiLines; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    int16_t width;
    std::memcpy(&width, data, sizeof width);
    int column = data[2];
    std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

    renderBoth(text, width);
    vq::Result<std::string> layout = vq::json::indentJson(text, "", "    ");
    if (layout) renderBoth(*layout, width);
    std::string wrapped = vq::render::multiLines(text, column, width, "");
    // Wrapping only adds line breaks and blanks: it never drops a byte.
    if (wrapped.size() < text.size()) std::abort();
    (void)vq::render::decodeEscapeText(text);
    return 0;
}
