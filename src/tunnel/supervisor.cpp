// The tunnel supervisor: starts every tunnel, counts the ones that fail to start, waits for a
// termination signal.
#include "tunnel/supervisor.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <thread>

#include "platform.h"
#include "tunnel/listener.hpp"
#include "tunnel/loops.hpp"
#include "tunnel/memory_return.hpp"

namespace vq::tunnel {
namespace {

// One tunnel's task. `unfailed` counts the tunnels that have not failed to start: the one that takes it
// to 0 aborts with status 4.
asio::awaitable<void> runTunnel(model::Tunnel tunnel, Reporter& reporter, LoopPool& loops, ListenerSet& listeners,
                                std::atomic<int>& unfailed) {
    Status failed = co_await initTunnel(std::move(tunnel), reporter, &loops, &listeners);
    if (failed && unfailed.fetch_sub(1) == 1) reporter.report(Report::abort(4, "No tunnels were activated."));
}

// A relay holds two descriptors per connection and a pipe pair while data flows; the usual soft
// limit of 1024 would cap the daemon at a few hundred connections.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

// One loop per processor the process may run on: a daemon confined to a few of the machine's
// processors (a CPU set, a container) gains nothing from more threads, which only wake each other.
unsigned loopCount() {
#if VQ_HAVE_SCHED_GETAFFINITY
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void runDaemon(model::Config config, Reporter& reporter) {
    // Blocked before any thread starts, so every thread inherits the mask and only the wait below
    // takes the three signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a departed peer must fail with an error, never end the process.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    // With takeover, the listeners of a copy that runs this configuration are taken first, and this copy
    // serves the control socket once it has them.
    bool servesControl = !config.Control.empty() && takeOverListeners(config.Control, config, reporter);
    const std::vector<model::Tunnel> none;
    const std::vector<model::Tunnel>& tunnels = config.Tunnels ? *config.Tunnels : none;
    // The threads run until the process ends, which happens without any cleanup, and outlive this
    // frame: what they use is made for them and never freed.
    auto& unfailed = *new std::atomic<int>(static_cast<int>(tunnels.size()));
    auto& loops = *new LoopPool(loopCount());
    auto& listeners = *new ListenerSet;
    for (const model::Tunnel& t : tunnels)
        asio::co_spawn(loops.executor(loops.nextLoop()), runTunnel(t, reporter, loops, listeners, unfailed),
                       asio::detached);
    giveMemoryBackAfterLoad(loops.executor(0), listeners);
    loops.runDetached();
    if (servesControl) serveControl(config.Control, listeners, config.DrainTimeout, reporter);

    reporter.report(Report::success("Start successfully."));
    // A launcher with takeover waits for this to return.
    if (config.Ready > 2) ::close(config.Ready);
    int got = 0;
    while (::sigwait(&stopSignals, &got) != 0) {
    }
    if (servesControl) leaveControl(config.Control, listeners);
}

}  // namespace vq::tunnel
