// velquarto with tunnels described in code: its configuration file, command line and readiness.
#include "support/daemon.hpp"

#include "support/peers.hpp"

namespace vqtest {

// Turns a tunnel list into a running process: spawn writes the configuration into the private home
// and builds the command line, Background starts it, and ready waits for it. home_ is declared
// before proc_, so it exists when spawn writes into it and is removed after the process object is
// gone.
TunnelDaemon::TunnelDaemon(const std::vector<TunnelEntry>& tunnels, std::vector<std::string> extra, Mode mode)
    : proc_(spawn(tunnels, std::move(extra), mode)) {}

Spawn TunnelDaemon::spawn(const std::vector<TunnelEntry>& tunnels, std::vector<std::string> extra, Mode mode) {
    std::vector<std::string> argv{binaryPath(), mode == Foreground ? "--foreground" : "--daemon", "--config",
                                  home_.write("tunnels.json", configJson(tunnels))};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return {.argv = argv, .env = isolatedEnv(home_.path())};
}

bool TunnelDaemon::ready(std::initializer_list<int> ports) {
    if (!proc_.waitErr("Start successfully.")) return false;
    for (int port : ports)
        if (!waitListening(port)) return false;
    return true;
}

bool TunnelDaemon::ready(const std::vector<TunnelEntry>& tunnels) {
    // The empty list picks the port overload, which then waits for the start message alone.
    if (!ready({})) return false;
    for (const TunnelEntry& t : tunnels)
        if (!waitListening(t.listenPort)) return false;
    return true;
}

}  // namespace vqtest
