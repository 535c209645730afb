// The tunnel supervisor: starts every tunnel, counts the ones that fail to start, waits for a
// termination signal.
#pragma once

#include "model/records.hpp"

namespace vq {

// Runs every tunnel of the configuration and never returns: SIGINT, SIGTERM or SIGQUIT ends the
// process with "\n" on standard output and status 0. With showPid the process-id line comes first.
// With a control socket in the configuration, the listeners of the copy running there are taken over
// first, and the control socket is served for the next copy.
[[noreturn]] void runDaemon(Config config, bool mono, bool showPid);

}  // namespace vq
