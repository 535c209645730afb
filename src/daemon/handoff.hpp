// The hand-off from the launcher to its daemon copy: the hand-off text and the private temporary file
// that carries it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/records.hpp"

namespace vq::daemon {

inline constexpr std::string_view kHandoffPrefix = "velquarto-";
inline constexpr mode_t kHandoffMode = 0600;

// The loaded configuration, PEM texts and pass phrases included, as JSON indented by one space per
// level: the daemon copy reads it back as its configuration file.
Result<std::string> encodeHandoff(const model::Config& config);

// The daemon copy's command line: the executable, --daemon --config <file>, then the switches it shares
// with the launcher, as given.
std::vector<std::string> daemonArguments(const std::string& executable, const std::string& file,
                                         const std::vector<std::string>& sharedSwitches);

// What CreateTempByData made: the name is empty when no file was created, and names the created
// file otherwise, even when a later step failed (the caller removes it then).
struct TempFile {
    std::string name;
    Status error;
};

// Creates a new file "<TMPDIR or /tmp>/<prefix><random decimal>" holding exactly `data`, with
// `mode` and the given owner.
TempFile CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid, std::string_view prefix);

// Removes the file when the path, lexically cleaned, starts with the temporary directory, cleaned,
// and a "/". Any other path (a relative one below an absolute directory, one elsewhere, or one
// climbing out with "..") is left alone without an error, and so is a path with nothing to remove
// (no such file, or a directory).
Status DeleteTempFiles(std::string_view path);

}  // namespace vq::daemon
