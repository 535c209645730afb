// The tunnel supervisor: starts every tunnel, counts the ones that fail to start, waits for a
// termination signal.
#pragma once

#include "base/report.hpp"
#include "model/records.hpp"

namespace vq::tunnel {

// Starts every tunnel of the configuration, reports "Start successfully." and returns once SIGINT,
// SIGTERM or SIGQUIT arrives. The tunnels run on after it returns, on threads that use what it made,
// which is never freed: the caller ends the process then. Every report of the tunnels and their
// connections goes to the reporter, from any thread, for as long as the process lives; when every
// tunnel has failed to start, the last one to fail reports an abort with status 4.
// With a control socket in the configuration, the listeners of the copy running there are taken over
// first, and the control socket is served for the next copy; once a next copy has taken the listeners
// and the connections have drained, it returns as on a stop signal.
void runDaemon(model::Config config, Reporter& reporter);

}  // namespace vq::tunnel
