// Test configurations: tunnel entries as JSON text, and the texts the daemon gives a tunnel.
#include "support/tunnels.hpp"

namespace vqtest {
namespace {

// The object with `first`'s members, then `extra`'s, which replace any of the same name.
Json merged(Json first, const Json& extra) {
    // A name already in `first` keeps its place and takes the new value, and a new name goes to
    // the end. With address and port in `first`, an `extra` of {"port": 1} gives the address, then
    // port 1. A null `extra` has no items, so `first` comes back as it was.
    for (const auto& [key, value] : extra.items()) first[key] = value;
    return first;
}

std::string endpoint(const std::string& address, int port) { return address + ":" + std::to_string(port); }

}  // namespace

Json TunnelEntry::json() const {
    return {{"listen", merged({{"address", listenAddress}, {"port", listenPort}}, listen)},
            {"connect", merged({{"address", connectAddress}, {"port", connectPort}, {"timeout", timeout}}, connect)}};
}

std::string TunnelEntry::name() const {
    return "<" + endpoint(listenAddress, listenPort) + " -> " + endpoint(connectAddress, connectPort) + ">";
}

std::string configJson(const std::vector<TunnelEntry>& tunnels, const Json& top) {
    // Made an array from the start, so that no tunnels gives [] and not null.
    Json list = Json::array();
    for (const TunnelEntry& t : tunnels) list.push_back(t.json());
    // A "tunnels" member in `top` would be replaced by this list. dump() without an indent keeps
    // the text on one line.
    return merged(top, {{"tunnels", list}}).dump() + "\n";
}

Json certPair(std::string_view cert, std::string_view key, std::string_view passphrase) {
    Json pair = {{"cert", cert}, {"key", key}};
    if (!passphrase.empty()) pair["passphrase"] = passphrase;
    return pair;
}

Json certPair(const TestCert::Files& files) { return certPair(files.cert, files.key); }

std::string startWarning(const TunnelEntry& t, std::string_view cause) {
    // The nine spaces are the width of "WARNING: ", which lines up the two texts. `cause` comes
    // without its full stop, added here.
    return "WARNING: Failed to start tunnel: " + t.name() + ".\n         Error: " + std::string(cause) + ".\n";
}

std::string dialWarning(const TunnelEntry& t, std::string_view cause) {
    return "WARNING: Failed to dial to backend server: " + t.name() + ".\n         Error: dial " +
           endpoint(t.connectAddress, t.connectPort) + ": " + std::string(cause) + ".\n";
}

}  // namespace vqtest
