// Small text helpers shared by every module: white-space trimming, case folding, splitting, numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// Trims every white-space character at both ends: the ASCII ones (space, \t, \n, \v, \f, \r) and the
// Unicode White_Space code points written in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// Trims only the characters listed in `set`, at both ends or at the right end.
std::string_view trimChars(std::string_view s, std::string_view set);
std::string_view trimRightChars(std::string_view s, std::string_view set);

// Decodes the UTF-8 sequence at s[i] into cp; returns its length, or 0 when the bytes there are no
// valid sequence (overlong forms, surrogates and values past U+10FFFF included).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, uint32_t cp);

// Lower case by Unicode's simple mapping (case_map.hpp), one code point for one, the same in every locale.
uint32_t lowerCodePoint(uint32_t cp);
// The text with every letter lower-cased; bytes that are not UTF-8 stay as they are. The length in bytes
// may change (U+212A KELVIN SIGN becomes "k").
std::string toLower(std::string_view s);
// ASCII letters equal whatever their case.
bool equalFold(std::string_view a, std::string_view b);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Splits at every occurrence of sep; n > 0 limits the number of pieces (the last holds the rest).
std::vector<std::string_view> split(std::string_view s, std::string_view sep, int n = -1);

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// An optional sign and decimal digits that fit a signed 32-bit integer; anything else is absent.
std::optional<int32_t> parseInt32(std::string_view s);
// Decimal digits only, fitting an unsigned 32-bit integer.
std::optional<uint32_t> parseUint32(std::string_view s);

}  // namespace vq
