// JSON string literals and the re-indenter.
#include "json/writer.hpp"

#include <cstdint>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"

namespace vq::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits four hex digits, high nibble first: for 0x2028 the shifts 12, 8, 4 and 0 pick 2, 0, 2 and
// 8. Bits above the low sixteen would be dropped, so a code must not exceed 0xFFFF; the callers
// pass ASCII, U+2028 or U+2029.
void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walks the input once, checking the grammar and writing the indented form as it goes.
class Indenter {
public:
    Indenter(std::string_view in, std::string_view prefix, std::string_view indent)
        : in_(in), prefix_(prefix), indent_(indent) {}

    // A state machine over one position: want names what the grammar allows next, and open_
    // replaces recursion, so nesting depth costs heap rather than call stack. With an empty prefix
    // and a two-space indent, {"a":[1]} becomes the lines "{", "  "a": [", "    1", "  ]" and "}".
    Result<std::string> run() {
        // FirstElement and FirstKey differ from Value and Key in accepting a closing bracket. A
        // comma leads to Value or Key, which is how "[1,]" gets rejected while "[]" passes.
        enum class Want { Value, FirstElement, FirstKey, Key, Colon, AfterValue };
        Want want = Want::Value;
        while (true) {
            skipSpace();
            // Must come before the end-of-input test, since a complete top-level value normally
            // ends exactly there. White space has been skipped by now, so trailing blanks do not
            // count as extra input.
            if (want == Want::AfterValue && open_.empty()) break;
            if (pos_ == in_.size()) return fail("");
            char c = in_[pos_];
            switch (want) {
                case Want::FirstElement:
                case Want::FirstKey:
                    if (c == (want == Want::FirstKey ? '}' : ']')) {
                        close();
                        want = Want::AfterValue;
                        continue;
                    }
                    // The line break waits until a first member is known to exist, which keeps
                    // empty containers on one line. The bracket is already on open_, so the depth
                    // includes it.
                    newline();
                    if (want == Want::FirstKey) {
                        if (!key()) return fail("looking for the beginning of an object key");
                        want = Want::Colon;
                        continue;
                    }
                    // c still matches the byte at pos_, because newline() touches only the output.
                    [[fallthrough]];
                case Want::Value:
                    if (c == '{' || c == '[') {
                        out_ += c;
                        open_.push_back(c);
                        ++pos_;
                        want = c == '{' ? Want::FirstKey : Want::FirstElement;
                        continue;
                    }
                    if (!scalar()) return fail("looking for the beginning of a value");
                    want = Want::AfterValue;
                    continue;
                case Want::Key:
                    if (!key()) return fail("looking for the beginning of an object key");
                    want = Want::Colon;
                    continue;
                case Want::Colon:
                    if (c != ':') return fail("after an object key");
                    out_ += ": ";
                    ++pos_;
                    want = Want::Value;
                    continue;
                case Want::AfterValue:
                    // open_ holds at least one bracket here, as the loop has ended otherwise, so
                    // back() is defined.
                    if (c == ',') {
                        out_ += ',';
                        ++pos_;
                        newline();
                        want = open_.back() == '{' ? Want::Key : Want::Value;
                        continue;
                    }
                    if (c != (open_.back() == '{' ? '}' : ']')) return fail("after a value");
                    // The closing bracket belongs one level further out than its contents, and
                    // close() has yet to pop: with two brackets open it gets one indent. want
                    // stays AfterValue, since the closed container is itself a finished value.
                    newline(open_.size() - 1);
                    close();
                    continue;
            }
        }
        if (pos_ != in_.size()) return fail("after the top-level value");
        // out_ is a member, so without the move the whole text would be copied into the result.
        return std::move(out_);
    }

private:
    // Relies on pos_ standing on the offending byte. Input that ran out gets the same message
    // wherever it happened, and the context text is then ignored.
    Error fail(std::string_view where) const {
        if (pos_ == in_.size()) return Error("unexpected end of JSON input");
        return Error(Format("invalid character %q at offset %d %s", {in_.substr(pos_, 1), pos_, where}));
    }

    void skipSpace() {
        while (pos_ < in_.size() && isJsonSpace(in_[pos_])) ++pos_;
    }

    void newline() { newline(open_.size()); }
    void newline(size_t depth) {
        out_ += '\n';
        out_ += prefix_;
        for (size_t k = 0; k < depth; ++k) out_ += indent_;
    }

    void close() {
        out_ += in_[pos_++];
        open_.pop_back();
    }

    bool key() { return pos_ < in_.size() && in_[pos_] == '"' && copied(&Indenter::stringEnd); }

    bool scalar() {
        char c = in_[pos_];
        if (c == '"') return copied(&Indenter::stringEnd);
        if (c == '-' || isDigit(c)) return copied(&Indenter::numberEnd);
        // Only the word's own length is compared. In "truex" the word is taken and the x is left
        // for the next state to reject; in "nul" nothing matches and the error points at the n.
        for (std::string_view word : {"true", "false", "null"}) {
            if (in_.substr(pos_, word.size()) == word) {
                out_ += word;
                pos_ += word.size();
                return true;
            }
        }
        return false;
    }

    // Copies the token that `end` measures; a zero end leaves the position at the offending byte.
    bool copied(size_t (Indenter::*end)(size_t&) const) {
        size_t bad = pos_;
        size_t stop = (this->*end)(bad);
        // Zero can stand for failure because a token's end lies at least one byte past its start.
        if (stop == 0) {
            pos_ = bad;
            return false;
        }
        out_.append(in_.substr(pos_, stop - pos_));
        pos_ = stop;
        return true;
    }

    // The end of the string literal at `at`, or 0 with `at` on the offending byte.
    size_t stringEnd(size_t& at) const {
        for (++at; at < in_.size(); ++at) {
            char c = in_[at];
            if (c == '"') return at + 1;
            // The cast keeps bytes from 0x80 up from comparing as negative where char is signed,
            // which would reject non-ASCII text.
            if (static_cast<unsigned char>(c) < 0x20) return 0;
            if (c != '\\') continue;
            // Steps onto the escaped character so that an escaped quote does not end the string. A
            // backslash as the last byte leaves at on the input's end, which fail() reports as
            // unexpected end.
            if (++at == in_.size()) return 0;
            c = in_[at];
            if (c == 'u') {
                // Each step advances before testing, so at finishes on the fourth digit and the
                // outer loop moves past it.
                for (int k = 0; k < 4; ++k)
                    if (++at == in_.size() || !isHex(in_[at])) return 0;
            } else if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
                return 0;
            }
        }
        return 0;
    }

    // The end of the number at `at`, or 0 with `at` on the offending byte.
    size_t numberEnd(size_t& at) const {
        // False when no digit was found, which rejects "-", "1." and "1e"; at then rests where a
        // digit was needed.
        auto digits = [&] {
            size_t from = at;
            while (at < in_.size() && isDigit(in_[at])) ++at;
            return at > from;
        };
        if (in_[at] == '-') ++at;
        // A leading zero ends the integer part at once. In "01" the number is just 0, and the 1
        // fails in the state after it.
        if (at < in_.size() && in_[at] == '0') {
            ++at;
        } else if (!digits()) {
            return 0;
        }
        if (at < in_.size() && in_[at] == '.') {
            ++at;
            if (!digits()) return 0;
        }
        if (at < in_.size() && (in_[at] == 'e' || in_[at] == 'E')) {
            ++at;
            if (at < in_.size() && (in_[at] == '+' || in_[at] == '-')) ++at;
            if (!digits()) return 0;
        }
        return at;
    }

    // Views only: the caller's text has to outlive the object.
    std::string_view in_, prefix_, indent_;
    size_t pos_ = 0;
    std::string out_;
    std::vector<char> open_;  // the brackets still open, innermost last
};

}  // namespace

std::string jsonString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        // Unsigned, so that the ASCII test below sends bytes from 0x80 up to the UTF-8 decoder.
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '&':
                case '<':
                case '>':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20)
                        appendUnicodeEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            continue;
        }
        uint32_t cp = 0;
        size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {
            out += "\\ufffd";
            // Advances a single byte, so decoding resumes at the next one and a valid character
            // after a stray byte survives.
            ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029)
            appendUnicodeEscape(out, cp);
        else
            out.append(s.substr(i, len));
        i += len;
    }
    out += '"';
    return out;
}

// A fresh Indenter for each call, because run() consumes its position and moves its output away.
Result<std::string> indentJson(std::string_view compact, std::string_view prefix, std::string_view indent) {
    return Indenter(compact, prefix, indent).run();
}

}  // namespace vq::json
