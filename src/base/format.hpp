// Message formatting: Format fills placeholders from values, quote writes a text as a quoted literal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vq {

// One value for a placeholder of a message format: text or an integer.
class FormatArg {
public:
    FormatArg(std::string_view s) : v_(std::string(s)) {}
    FormatArg(const std::string& s) : v_(s) {}
    FormatArg(const char* s) : v_(std::string(s)) {}
    FormatArg(int v) : v_(static_cast<int64_t>(v)) {}
    FormatArg(long v) : v_(static_cast<int64_t>(v)) {}
    FormatArg(long long v) : v_(static_cast<int64_t>(v)) {}
    FormatArg(unsigned v) : v_(static_cast<int64_t>(v)) {}
    FormatArg(unsigned long v) : v_(static_cast<int64_t>(v)) {}
    FormatArg(unsigned long long v) : v_(static_cast<int64_t>(v)) {}

    const std::variant<std::string, int64_t>& value() const { return v_; }
    bool operator==(const FormatArg&) const = default;

private:
    std::variant<std::string, int64_t> v_;
};

using FormatArgs = std::initializer_list<FormatArg>;

// Fills %s, %d, %v (a text or a number), %q (a quoted text), %c (a character code) and %% from args.
std::string Format(std::string_view format, std::span<const FormatArg> args);
inline std::string Format(std::string_view format, FormatArgs args) {
    return Format(format, std::span<const FormatArg>(args.begin(), args.size()));
}

// A text in double quotes with the escapes of a quoted string literal.
std::string quote(std::string_view s);

}  // namespace vq
