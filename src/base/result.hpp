// Errors as values: an Error carries the text shown to the user; Result<T> is a value or an Error.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vq {

class Error {
public:
    // sysError keeps the errno of a failed system call, so a caller can tell a cause apart (a file
    // that does not exist, say) without reading the text.
    explicit Error(std::string text, int sysError = 0) : text_(std::move(text)), sysError_(sysError) {}
    const std::string& text() const { return text_; }
    int sysError() const { return sysError_; }
    bool operator==(const Error&) const = default;

private:
    std::string text_;
    int sysError_ = 0;
};

// "<what>: <reason>" for a failed system call, coded with its errno.
inline Error systemError(std::string_view what, int code) {
    return Error(std::string(what) + ": " + std::strerror(code), code);
}

// Absent means success, like a nil error.
using Status = std::optional<Error>;

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(v_); }
    Status status() const { return ok() ? Status{} : Status{error()}; }

private:
    std::variant<T, Error> v_;
};

}  // namespace vq
