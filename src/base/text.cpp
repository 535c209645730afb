// Small text helpers shared by every module.
#include "base/text.hpp"

#include <algorithm>
#include <charconv>

#include "base/case_map.hpp"

namespace vq {
namespace {

// The range from \t to \r covers the codes 9 to 13, so it includes \n, \v and \f.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a white-space code point starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
    auto b = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (isAsciiSpace(b(0))) return 1;
    if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of a white-space code point ending just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len) {
        size_t start = end - len;
        // The length must match exactly: for a space followed by "a", the try at length 2 finds a
        // space of length 1, which does not reach end and so does not count.
        if (spaceAt(s, start) == len) return len;
    }
    return 0;
}

}  // namespace

// The result is a view into s and lives only as long as its storage. Input made up of white space
// alone gives an empty view.
std::string_view trimSpace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = spaceAt(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t n = spaceBefore(s, end);
        // Keeps the backward scan from crossing what the forward scan already removed.
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// The set is compared byte by byte, so it suits single-byte characters only.
std::string_view trimChars(std::string_view s, std::string_view set) {
    size_t b = s.find_first_not_of(set);
    // Every character is in the set, or s is empty. Past this point the search from the right is
    // certain to find something.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(set);
    return s.substr(b, e - b + 1);
}

std::string_view trimRightChars(std::string_view s, std::string_view set) {
    size_t e = s.find_last_not_of(set);
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

// i must be less than s.size(), as the first byte is read unchecked. cp may be overwritten even
// when 0 is returned, so use it only after a non-zero result.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length; a continuation byte, or one from F8 up,
    // gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // Keeps the payload bits of the first byte; each later byte adds six. For C3 A9 this is 3,
    // then (3 << 6) | 0x29 = 0xE9.
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 0x2) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest value that needs each length, indexed by len. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

uint32_t lowerCodePoint(uint32_t cp) {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
    const auto& runs = detail::kLowerRuns;
    auto run = std::upper_bound(runs.begin(), runs.end(), cp,
                                [](uint32_t c, const detail::CaseRun& r) { return c < r.first; });
    if (run == runs.begin()) return cp;
    --run;
    if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
    return static_cast<uint32_t>(static_cast<int32_t>(cp) + run->delta);
}

std::string toLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            out += s[i++];  // not UTF-8: the byte stays as it is
            continue;
        }
        appendUtf8(out, lowerCodePoint(cp));
        i += len;
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test must come first, since the subtraction would wrap around for a suffix longer
    // than s.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The pieces are views into s. Adjacent separators give an empty piece, and an empty s gives one
// empty piece. With n = 2, "a,b,c" splits into "a" and "b,c".
std::vector<std::string_view> split(std::string_view s, std::string_view sep, int n) {
    std::vector<std::string_view> out;
    while (n < 0 || static_cast<int>(out.size()) + 1 < n) {
        size_t pos = s.find(sep);
        if (pos == std::string_view::npos) break;
        out.push_back(s.substr(0, pos));
        s.remove_prefix(pos + sep.size());
    }
    out.push_back(s);
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (true) {
        size_t hit = s.find(from, pos);
        // An empty search text returns s unchanged.
        if (hit == std::string_view::npos || from.empty()) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // Continues after the match in the source and never rescans inserted text, so the
        // replacement may contain the search text; messageLine depends on this when it wraps %s.
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::optional<int32_t> parseInt32(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // The check covers everything after one sign, so "+-5" and "12x" are both refused.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // from_chars accepts a minus sign but no plus. The minus is left in place so that -2147483648
    // parses.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint32_t> parseUint32(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone can still be too large: "4294967296" is out of range and comes back absent.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace vq
