// Console output: the message writer (success, warning, abort) and unbuffered writes to fd 1 and fd 2.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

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

// The bytes of one message line, trailer and line feed included; err, when present, is appended
// literally as the error trailer.
std::string messageLine(bool exit, int level, bool mono, std::string_view format, std::span<const FormatArg> args,
                        const Status& err);

// Writes one message to standard error; with exit set, writes "\n" to standard output and ends the
// process with status = level.
void OutputError(bool exit, int level, bool mono, std::string_view format, FormatArgs args = {});

// Absent err: writes nothing and returns false. Present: the message of OutputError with the error
// trailer, then exit as OutputError; returns true when it did not end the process.
bool CheckError(const Status& err, bool exit, int level, bool mono, std::string_view format, FormatArgs args = {});

// The three report kinds under the names the rest of the program uses.
void reportSuccess(bool mono, std::string_view format, FormatArgs args = {});
void warn(bool mono, std::string_view format, FormatArgs args = {}, const Status& err = {});
[[noreturn]] void abortWith(int status, bool mono, std::string_view format, FormatArgs args = {},
                            const Status& err = {});

// Ends the process the way every mode ends: "\n" on standard output, then the status, at once.
[[noreturn]] void finish(int status);

// Whole-buffer writes straight to the descriptors, retried on EINTR and short writes; errors ignored.
void writeOut(std::string_view bytes);
void writeErr(std::string_view bytes);

}  // namespace vq
