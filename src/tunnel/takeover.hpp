// Reload without dropping a connection: the running daemon copy serves a control socket through which
// a new copy of the same configuration takes its listening sockets over; the old copy then stops
// accepting, lets its open connections end (within the drain limit) and exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "model/records.hpp"

namespace vq::tunnel {

// The listeners this process accepts on, and the connections it serves, as the control socket needs
// them (to hand the sockets over and to know when the last connection has ended) and the return of
// freed memory (to know when connections came and went).
class ListenerSet {
public:
    struct Entry {
        std::string addr;
        int32_t port = 0;
        // The listening socket while it is open, -1 once it is closed.
        std::function<int()> descriptor;
        // Closes it where it is accepted from; each accept loop then ends. From any thread.
        std::function<void()> stop;
    };
    void add(Entry e);
    std::vector<Entry> entries() const;
    // Stops every listener.
    void stopAccepting();
    bool stopping() const { return stopping_.load(); }

    // Counts one open connection until the last copy of what it returns goes.
    std::shared_ptr<void> countConnection();

    std::atomic<int> openConnections{0};
    // Compared for change only, so its wrapping is harmless; 32 bits stay one instruction on 32-bit ARM.
    std::atomic<uint32_t> startedConnections{0};

    // The next connection to start or end calls `wake`, once, from its own thread. For one watcher of
    // the counts that sleeps while nothing changes: it sets this after reading them, and reads them again
    // afterwards, since a change between the two may have come before the wake was there.
    void wakeOnChange(std::function<void()> wake);

private:
    void changed();

    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> waking_{false};
    std::function<void()> wake_;  // under mu_
};

// Asks the copy that serves the control socket at `path` for its listeners, and puts each into the
// listening side (`Descriptor`) of the tunnel with the same listen address and port; sockets that no
// tunnel of this configuration listens on are closed. Nothing happens when no copy answers; a handover
// that fails half-way warns, and the tunnels then open their own listeners. False after such a failure:
// the control socket stays the running copy's, which still serves. Warnings go to the reporter.
bool takeOverListeners(const std::string& path, model::Config& config, Reporter& reporter);

// Serves the control socket at `path` on a thread of its own. A process of the same user (or root)
// that asks gets every listener; once it says it has them, this process stops accepting and ends with
// status 0 when its last connection has ended, or when `drainSeconds` (0: no limit) have passed: it
// raises SIGTERM, which ends the daemon as a stop does. Its reports go to the reporter, from that
// thread, so the reporter and the listeners must live as long as the process.
void serveControl(const std::string& path, ListenerSet& listeners, int32_t drainSeconds, Reporter& reporter);

// On a stop: the control socket goes with the copy that serves it, unless it handed its listeners over,
// and the path then is the new copy's.
void leaveControl(const std::string& path, const ListenerSet& listeners);

}  // namespace vq::tunnel
