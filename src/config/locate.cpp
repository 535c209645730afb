// The configuration search.
#include "config/locate.hpp"

#include <cerrno>
#include <optional>

#include "config/preprocess.hpp"
#include "sys/paths.hpp"

namespace vq::config {
namespace {

constexpr std::string_view kFileName = "velquarto.json";
constexpr std::string_view kSystemFile = "/etc/velquarto/config.json";
constexpr std::string_view kReadFailed = "Failed to read configuration file: %s.";

// A candidate is missing when it, or a file it includes, does not exist.
bool missing(const Status& err) { return err && err->sysError() == ENOENT; }

// The candidate inside a directory found by a lookup, or none (after a warning) when the lookup failed.
std::optional<std::string> candidateIn(const Result<std::string>& dir, Outcome<LoadedConfig>& out,
                                       std::string_view warning) {
    if (!dir) {
        out.warn(warning, {}, dir.error());
        return std::nullopt;
    }
    return sys::joinPath(*dir, kFileName);
}

}  // namespace

Outcome<LoadedConfig> readConfig(std::string_view configOption, std::string_view argv0,
                                 const std::function<void()>& afterRead) {
    Outcome<LoadedConfig> out;
    LoadedConfig& loaded = out.value;
    if (!configOption.empty()) {
        loaded.path = configOption;
        Result<std::string> absolute = sys::absolutePath(configOption);
        Status err = absolute ? ReadConfigFile(loaded.config, *absolute) : Status{};
        if (afterRead) afterRead();
        if (!absolute)
            out.fail(1, "Cannot get the absolute path to configuration file: %s.", {configOption}, absolute.error());
        else if (err)
            out.fail(3, kReadFailed, {*absolute}, err);
        return out;
    }

    // Each lookup runs only when the candidates before it are missing; the first one that exists ends
    // the search, read or not.
    auto tryCandidate = [&](const std::optional<std::string>& candidate) {
        if (!candidate) return false;
        Status err = ReadConfigFile(loaded.config, *candidate);
        if (missing(err)) return false;
        if (err) out.fail(3, kReadFailed, {*candidate}, err);
        loaded.path = *candidate;
        return true;
    };
    if (tryCandidate(candidateIn(sys::HomeDir(), out, "Failed to fetch home path."))) return out;
    if (tryCandidate(candidateIn(sys::ExecDir(argv0), out, "Failed to fetch executable path."))) return out;
    if (tryCandidate(std::string(kSystemFile))) return out;
    out.fail(2, "Cannot find configuration file.");
    return out;
}

}  // namespace vq::config
