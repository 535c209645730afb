// Credential loading: certificate, key and CA files named by the configuration, read into the record.
#pragma once

#include <string>
#include <string_view>

#include "model/records.hpp"

namespace vq {

// A file name of the configuration as it is read: trimmed; an absolute name as it is; a relative one
// joined to configDir (the located configuration path's directory) and cleaned lexically. An empty
// name stays empty.
std::string resolveFileName(std::string_view configDir, std::string_view name);

// Reads every certificate, key and CA file of every tunnel into the record (names resolved against
// the directory of locatedPath), pairs each certificate with its key, asking on the terminal for the
// pass phrase of an encrypted key the configured one does not open, and makes sure a listener that
// asks for client certificates has CA files. Each problem is a warning; the first tunnel with a
// problem ends the process with status 2 once both of its sides have been processed.
void loadFiles(Config& config, std::string_view locatedPath, bool mono);

}  // namespace vq
