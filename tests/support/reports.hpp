// Reports as tests read them: a reporter that keeps what it is told, from any thread, and one line of
// text per report ("warning: <text> | <cause>", "abort 2: <text>") for tables of expected reports.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/report.hpp"

namespace vqtest {

inline std::string describe(const vq::Report& r) {
    std::string line;
    switch (r.kind) {
        case vq::Report::Kind::Success:
            line = "success: ";
            break;
        case vq::Report::Kind::Warning:
            line = "warning: ";
            break;
        case vq::Report::Kind::Abort:
            line = "abort " + std::to_string(r.status) + ": ";
            break;
    }
    line += r.text();
    if (r.cause) line += " | " + r.cause->text();
    return line;
}

// A unit of work's warnings, then its abort when it has one.
template <class T>
std::vector<std::string> describe(const vq::Outcome<T>& outcome) {
    std::vector<std::string> lines;
    for (const vq::Report& r : outcome.warnings) lines.push_back(describe(r));
    if (outcome.abort) lines.push_back(describe(*outcome.abort));
    return lines;
}

class ReportLog final : public vq::Reporter {
public:
    void report(const vq::Report& r) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(describe(r));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vqtest
