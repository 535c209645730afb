// The tunnel supervisor: starts every tunnel, counts the ones that fail to start, waits for a
// termination signal.
#pragma once

#include <atomic>

#include "model/records.hpp"

namespace vq {

// The tunnels that have not failed to start. Set once before the first tunnel task starts; after
// that only countFailedStart changes it.
extern std::atomic<int> tunnelCount;

// Takes one tunnel off tunnelCount; the tunnel that takes it from 1 to 0 aborts with status 4
// "No tunnels were activated.".
void countFailedStart(bool mono);

// Runs every tunnel of the configuration and never returns: SIGINT, SIGTERM or SIGQUIT ends the
// process with "\n" on standard output and status 0. With showPid the process-id line comes first.
[[noreturn]] void runDaemon(const Config& config, bool mono, bool showPid);

}  // namespace vq
