// Credential loading: certificate, key and CA files named by the configuration, read into the record.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "model/records.hpp"
#include "sys/passphrase.hpp"

namespace vq::credentials {

// A file name of the configuration as it is read: trimmed; an absolute name as it is; a relative one
// joined to configDir (the located configuration path's directory) and cleaned lexically. An empty
// name stays empty.
std::string resolveFileName(std::string_view configDir, std::string_view name);

// Asks the person at the terminal, with the prompt given, for one line of secret input.
using AskPassphrase = std::function<sys::PasswordAnswer(std::string_view prompt)>;

// Reads every certificate, key and CA file of every tunnel into the record (names resolved against
// the directory of locatedPath), pairs each certificate with its key, asking for the pass phrase of an
// encrypted key the configured one does not open, and makes sure a listener that asks for client
// certificates has CA files. Each problem is reported as a warning when it is met, since a question on
// the terminal may follow it; the first tunnel with a problem reports an abort with status 2 once both
// of its sides have been processed, and loading stops there. Returns false after the abort.
bool loadFiles(model::Config& config, std::string_view locatedPath, const AskPassphrase& ask, Reporter& reporter);

}  // namespace vq::credentials
