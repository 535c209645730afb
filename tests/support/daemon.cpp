// velquarto --foreground with tunnels described in code: the configuration text and the process.
#include "support/daemon.hpp"

#include "support/peers.hpp"

namespace vqtest {

std::string tunnelsJson(const std::vector<TunnelConfig>& tunnels) {
    std::string json = "{\"tunnels\": [";
    for (size_t i = 0; i < tunnels.size(); ++i) {
        const TunnelConfig& t = tunnels[i];
        if (i) json += ", ";
        json += "{\"listen\": {\"address\": \"" + t.listen + "\", \"port\": " + std::to_string(t.listenPort);
        if (!t.listenExtra.empty()) json += ", " + t.listenExtra;
        json += "}, \"connect\": {\"address\": \"" + t.connect + "\", \"port\": " + std::to_string(t.connectPort) +
                ", \"timeout\": " + std::to_string(t.timeout);
        if (!t.connectExtra.empty()) json += ", " + t.connectExtra;
        json += "}}";
    }
    return json + "]}\n";
}

std::string tunnelName(const TunnelConfig& t) {
    return "<" + t.listen + ":" + std::to_string(t.listenPort) + " -> " + t.connect + ":" +
           std::to_string(t.connectPort) + ">";
}

ForegroundDaemon::ForegroundDaemon(const std::vector<TunnelConfig>& tunnels, std::vector<std::string> extra)
    : proc_(spawn(tunnels, std::move(extra))) {}

Spawn ForegroundDaemon::spawn(const std::vector<TunnelConfig>& tunnels, std::vector<std::string> extra) {
    std::vector<std::string> argv{binaryPath(), "--foreground", "--config",
                                  home_.write("tunnels.json", tunnelsJson(tunnels))};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return {.argv = argv, .env = isolatedEnv(home_.path())};
}

bool ForegroundDaemon::ready(std::initializer_list<int> ports) {
    if (!proc_.waitErr("Start successfully.")) return false;
    for (int port : ports)
        if (!waitListening(port)) return false;
    return true;
}

bool ForegroundDaemon::ready(const std::vector<TunnelConfig>& tunnels) {
    if (!ready({})) return false;
    for (const TunnelConfig& t : tunnels)
        if (!waitListening(t.listenPort)) return false;
    return true;
}

}  // namespace vqtest
