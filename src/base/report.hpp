// Reports as values: a success, a warning or an abort with its text and cause; the outcome of a unit of
// work; and the reporter that the runtime tells its reports to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/format.hpp"
#include "base/result.hpp"

namespace vq {

// One message for the person at the console. The format and its values stay apart, so that the console
// can show each value in a colour of its own; the cause's text is shown after the message, literally.
struct Report {
    enum class Kind { Success, Warning, Abort };

    Kind kind = Kind::Warning;
    std::string format;
    std::vector<FormatArg> args;
    Status cause;
    int status = 0;  // the exit status of an abort

    static Report success(std::string_view format, FormatArgs args = {});
    static Report warning(std::string_view format, FormatArgs args = {}, Status cause = {});
    static Report abort(int status, std::string_view format, FormatArgs args = {}, Status cause = {});

    // The message with its values filled in, without the cause.
    std::string text() const { return Format(format, args); }
    bool operator==(const Report&) const = default;
};

// What a unit of work gives back: its value, the warnings it met in the order met, and at most one
// abort, after which the unit stopped and its value is not to be used.
template <class T = std::monostate>
struct [[nodiscard]] Outcome {
    T value{};
    std::vector<Report> warnings;
    std::optional<Report> abort;

    bool ok() const { return !abort; }
    void warn(std::string_view format, FormatArgs args = {}, Status cause = {}) {
        warnings.push_back(Report::warning(format, args, std::move(cause)));
    }
    void fail(int status, std::string_view format, FormatArgs args = {}, Status cause = {}) {
        abort = Report::abort(status, format, args, std::move(cause));
    }
};

// Where the runtime's reports go while it runs: the console, or a test's log. It is called from every
// event loop's thread, at any time. An abort is the last report of its unit of work: the console ends
// the process there, and a unit that reported one goes no further.
class Reporter {
public:
    virtual void report(const Report& r) = 0;

    void reportAll(const std::vector<Report>& reports) {
        for (const Report& r : reports) report(r);
    }

protected:
    ~Reporter() = default;
};

}  // namespace vq
