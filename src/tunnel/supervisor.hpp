// The tunnel supervisor: starts every tunnel, counts the ones that fail to start, waits for a
// termination signal.
#pragma once

#include "base/report.hpp"
#include "model/records.hpp"

namespace vq {

// Starts every tunnel of the configuration, reports "Start successfully." and returns once SIGINT,
// SIGTERM or SIGQUIT arrives. The tunnels run on after it returns, on threads that use what it made,
// which is never freed: the caller ends the process then. Every report of the tunnels and their
// connections goes to the reporter, from any thread, for as long as the process lives; when every
// tunnel has failed to start, the last one to fail reports an abort with status 4.
void runDaemon(const Config& config, Reporter& reporter);

}  // namespace vq
