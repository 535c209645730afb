// Message formatting.
#include "base/format.hpp"

#include "base/text.hpp"

namespace vq {
namespace {

std::string argText(const FormatArg& a) {
    if (auto* s = std::get_if<std::string>(&a.value())) return *s;
    return std::to_string(std::get<int64_t>(a.value()));
}

// Code points shown as escapes in a quoted text: controls, separators and format characters.
bool unprintable(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            auto c = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
            continue;
        }
        i += len;
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
        } else if (cp >= 0x80 && unprintable(cp)) {
            char buf[11];
            int width = cp > 0xFFFF ? 8 : 4;
            out += width == 8 ? "\\U" : "\\u";
            for (int k = width - 1; k >= 0; --k) buf[width - 1 - k] = kHex[(cp >> (4 * k)) & 0xF];
            out.append(buf, static_cast<size_t>(width));
        } else {
            appendUtf8(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string Format(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= args.size()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        const FormatArg& a = args[next++];
        switch (verb) {
            case 'q':
                out += quote(argText(a));
                break;
            case 'c':
                if (auto* n = std::get_if<int64_t>(&a.value()))
                    appendUtf8(out, static_cast<uint32_t>(*n));
                else
                    out += argText(a);
                break;
            default:
                out += argText(a);
                break;
        }
    }
    return out;
}

}  // namespace vq
