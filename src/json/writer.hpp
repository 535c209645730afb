// JSON text we write ourselves: string literals with fixed escapes, and the re-indenter.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::json {

// A JSON string literal. Besides the quote and the backslash, \n, \r and \t are written as such, other
// bytes below 0x20 as \u00xx, U+2028 and U+2029 as \u2028 and \u2029, and &, <, > as \u0026, \u003c,
// \u003e, so the text can sit inside HTML or a script; every byte that is not part of valid UTF-8
// becomes \ufffd.
std::string jsonString(std::string_view s);

// Lays JSON text out over lines: every member, element and closing bracket of a non-empty object or
// array starts a new line made of `prefix` and one `indent` per level of nesting, a key is followed by
// ": ", empty containers stay "{}" and "[]", and no line feed ends the text. Insignificant white
// space of the input is dropped. Fails when the input is not exactly one valid JSON value.
Result<std::string> indentJson(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace vq::json
