// The configuration search.
#include "config/locate.hpp"

#include <cerrno>
#include <optional>

#include "base/console.hpp"
#include "config/preprocess.hpp"
#include "sys/paths.hpp"

namespace vq {
namespace {

constexpr std::string_view kFileName = "velquarto.json";
constexpr std::string_view kSystemFile = "/etc/velquarto/config.json";
constexpr std::string_view kReadFailed = "Failed to read configuration file: %s.";

// A candidate is missing when it, or a file it includes, does not exist.
bool missing(const Status& err) { return err && err->sysError() == ENOENT; }

// The candidate inside a directory found by a lookup, or none (after a warning) when the lookup failed.
std::optional<std::string> candidateIn(const Result<std::string>& dir, bool mono, std::string_view warning) {
    if (CheckError(dir.status(), false, -1, mono, warning)) return std::nullopt;
    return joinPath(*dir, kFileName);
}

}  // namespace

LoadedConfig readConfig(std::string_view configOption, std::string_view argv0, bool mono,
                        const std::function<void()>& afterRead) {
    LoadedConfig loaded;
    if (!configOption.empty()) {
        loaded.path = configOption;
        Result<std::string> absolute = absolutePath(configOption);
        Status err = absolute ? ReadConfigFile(loaded.config, *absolute) : Status{};
        if (afterRead) afterRead();
        CheckError(absolute.status(), true, 1, mono, "Cannot get the absolute path to configuration file: %s.",
                   {configOption});
        CheckError(err, true, 3, mono, kReadFailed, {*absolute});
        return loaded;
    }

    // Each lookup runs only when the candidates before it are missing.
    auto tryCandidate = [&](const std::optional<std::string>& candidate) {
        if (!candidate) return false;
        Status err = ReadConfigFile(loaded.config, *candidate);
        if (missing(err)) return false;
        CheckError(err, true, 3, mono, kReadFailed, {*candidate});
        loaded.path = *candidate;
        return true;
    };
    if (tryCandidate(candidateIn(HomeDir(), mono, "Failed to fetch home path."))) return loaded;
    if (tryCandidate(candidateIn(ExecDir(argv0), mono, "Failed to fetch executable path."))) return loaded;
    if (tryCandidate(std::string(kSystemFile))) return loaded;
    abortWith(2, mono, "Cannot find configuration file.");
}

}  // namespace vq
