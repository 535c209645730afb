// Indented JSON text to display text for a terminal: coloured or plain, long strings wrapped.
#pragma once

#include <string>
#include <string_view>

namespace vq::render {

// Renders the indenter's layout line by line with ANSI colours; keyColour is an SGR parameter text,
// empty for the default. A width of 0 leaves long strings unwrapped. The result ends with an extra
// line feed.
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);
// The same layout as ColorJSON without any escape sequence and without the extra line feed.
std::string PlainJSON(std::string_view text, int width);

// Breaks text into lines that fit the width: the first piece continues the line whose value starts at
// valueColumn, the others are indented to just right of the opening quote. Every inserted break is
// " " + marker + "\n"; line feeds inside text become the JSON escape again.
std::string multiLines(std::string_view text, int valueColumn, int width, std::string_view marker);

// Turns the writer's "\u0026", "\u003c" and "\u003e" back into "&", "<" and ">".
std::string decodeEscapeText(std::string_view text);

}  // namespace vq::render
