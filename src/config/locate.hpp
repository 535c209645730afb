// The configuration search: the file named on the command line, or the first of the default places.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/report.hpp"
#include "model/records.hpp"

namespace vq::config {

struct LoadedConfig {
    model::Config config;
    std::string path;  // the --config value as typed, or the default candidate that was read
};

// Reads the configuration named by configOption (empty: search velquarto.json in the home directory,
// then beside the executable named by argv0, then /etc/velquarto/config.json). A directory lookup that
// fails is a warning and its candidate is skipped. Every other failure aborts: status 1 for a path
// that cannot be made absolute, 3 for a file that cannot be read, preprocessed or decoded, 2 when no
// candidate exists. afterRead, when given, runs once the attempt to read the file named by
// configOption is over, whether or not it succeeded (or could even start): the daemon copy removes its
// hand-off file there, so that secrets never outlive a file it cannot use.
Outcome<LoadedConfig> readConfig(std::string_view configOption, std::string_view argv0,
                                 const std::function<void()>& afterRead = {});

}  // namespace vq::config
