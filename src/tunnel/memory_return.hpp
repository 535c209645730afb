// Freed memory given back to the system once a load has gone.
#pragma once

#include <asio/any_io_executor.hpp>

#include "tunnel/takeover.hpp"

namespace vq::tunnel {

// Looks at the connections of `listeners` once a second on `ex` while they come and go: after a second
// in which none started or ended, when some did since the last time, the allocator gives its freed
// memory back. A load leaves the allocator holding its peak otherwise. Nothing starts where the
// allocator gives memory back by itself. The listeners and the loop must outlive the process's work.
void giveMemoryBackAfterLoad(asio::any_io_executor ex, ListenerSet& listeners);

}  // namespace vq::tunnel
