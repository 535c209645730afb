// The console: the one place that shows reports and ends the process. It holds the mono switch; every
// message is one unbuffered write(2) to standard error, so messages from several threads never mix.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.hpp"
#include "base/report.hpp"
#include "base/result.hpp"

namespace vq::cli {

// The bytes of one message line, trailer and line feed included: the kind comes from exit and level
// (level 0 is a success whatever exit says), and err, when present, is appended literally as the
// error trailer.
std::string messageLine(bool exit, int level, bool mono, std::string_view format, std::span<const FormatArg> args,
                        const Status& err);

class Console final : public Reporter {
public:
    explicit Console(bool mono) : mono_(mono) {}

    bool mono() const { return mono_; }

    // Writes one message to standard error; with exit set, then ends the process as finish(level) does.
    void OutputError(bool exit, int level, std::string_view format, FormatArgs args = {}) const;

    // Absent err: writes nothing and returns false. Present: the message of OutputError with the error
    // trailer, then exit as OutputError; returns true when it did not end the process.
    bool CheckError(const Status& err, bool exit, int level, std::string_view format, FormatArgs args = {}) const;

    // OutputError with exit set, for callers that go no further.
    [[noreturn]] void abortWith(int status, std::string_view format, FormatArgs args = {}) const;

    // A success at level 0, a warning at level -1, an abort at its status with exit: an abort does not
    // return.
    void report(const Report& r) override;

    // Shows a unit of work's warnings, ends the process on its abort, and gives back its value.
    template <class T>
    T take(Outcome<T> outcome) {
        reportAll(outcome.warnings);
        if (outcome.abort) report(*outcome.abort);
        return std::move(outcome.value);
    }

private:
    void write(bool exit, int level, std::string_view format, std::span<const FormatArg> args, const Status& err) const;
    void show(bool exit, int level, std::string_view format, std::span<const FormatArg> args, const Status& err) const;

    bool mono_;
};

// Ends the process the way every mode ends: "\n" on standard output, then the status, at once.
[[noreturn]] void finish(int status);

// Ends the process with the status at once, writing nothing and cleaning nothing up.
[[noreturn]] void exitNow(int status);

// Whole-buffer writes straight to the descriptors, retried on EINTR and short writes; errors ignored.
void writeOut(std::string_view bytes);
void writeErr(std::string_view bytes);

}  // namespace vq::cli
