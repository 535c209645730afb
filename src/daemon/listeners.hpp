// The listener hand-over of a launcher that runs as the superuser: it opens the tunnels' listening
// sockets, so that ports below 1024 serve under the daemon copy's own ids.
#pragma once

#include <cstdint>
#include <vector>

#include "model/records.hpp"

namespace vq::daemon {

// Whether the launcher opens the listeners itself: it runs as the superuser and starts the copy under
// another user, which could not bind a privileged port.
bool opensListenersForCopy(uint32_t uid);

// Records in each tunnel's listening side the socket it gets (`Descriptor`), or none, and gives the
// sockets to pass on. With `open`, every tunnel whose address can be bound gets a bound socket; one
// that cannot (a busy port, a malformed address) gets none and opens its own listener in the copy,
// which reports the failure as it always has. Without `open`, every side is left without, whatever
// the configuration file said.
std::vector<int> assignListeners(model::Config& config, bool open);

}  // namespace vq::daemon
