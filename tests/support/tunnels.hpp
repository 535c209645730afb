// Tunnels described in code, as the configuration file lists them: the one builder of test
// configurations, and the names and warnings the daemon gives a tunnel.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/certs.hpp"
#include "support/process.hpp"

namespace vqtest {

// JSON whose members keep the order a test wrote them in, so a configuration file reads as its test.
using Json = nlohmann::ordered_json;

// One entry of a configuration's "tunnels" list. Left as they are, the ports are free ones: the
// tunnel listens where nothing else does, and its backend refuses every dial.
struct TunnelEntry {
    std::string listenAddress = "127.0.0.1";
    int listenPort = freePort();
    std::string connectAddress = "127.0.0.1";
    int connectPort = freePort();
    int timeout = 0;  // the dial limit in seconds; 0: none of the daemon's own
    // Further members of the "listen" and "connect" objects (null: none); a member named here wins
    // over the address, port or timeout above.
    Json listen, connect;

    Json json() const;
    // "<address:port -> address:port>", as the daemon names the tunnel in its messages.
    std::string name() const;
};

// The configuration with these tunnels and, before them, the members of `top` ("user", say). On one
// line, so the preprocessor's line checks have nothing to say.
std::string configJson(const std::vector<TunnelEntry>& tunnels, const Json& top = Json::object());

// A member of a "certs" list: certificate and key files, and the pass phrase when there is one.
Json certPair(std::string_view cert, std::string_view key, std::string_view passphrase = "");
Json certPair(const TestCert::Files& files);

// The warnings of a tunnel that could not start, and of a connection whose backend dial failed.
std::string startWarning(const TunnelEntry& t, std::string_view cause);
std::string dialWarning(const TunnelEntry& t, std::string_view cause);

}  // namespace vqtest
