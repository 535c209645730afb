// velquarto --foreground in a private home, running tunnels described in code; for tests that need
// the real daemon under load or under faults.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vqtest {

struct TunnelConfig {
    std::string listen = "127.0.0.1";
    int listenPort = 0;
    std::string connect = "127.0.0.1";
    int connectPort = 0;
    int timeout = 0;
    // More members of the "listen" and "connect" objects, as JSON text (`"certs": [...]`, say).
    std::string listenExtra, connectExtra;
};

// The configuration on one line, so the preprocessor's line checks have nothing to say.
std::string tunnelsJson(const std::vector<TunnelConfig>& tunnels);

// "<address:port -> address:port>", as the daemon names a tunnel in its messages.
std::string tunnelName(const TunnelConfig& t);

class ForegroundDaemon {
public:
    explicit ForegroundDaemon(const std::vector<TunnelConfig>& tunnels, std::vector<std::string> extra = {"--mono"});

    Background& proc() { return proc_; }
    const TempDir& home() const { return home_; }
    // Started and listening on every port given, or on every tunnel's.
    bool ready(std::initializer_list<int> ports);
    bool ready(const std::vector<TunnelConfig>& tunnels);

private:
    Spawn spawn(const std::vector<TunnelConfig>& tunnels, std::vector<std::string> extra);

    TempDir home_;
    Background proc_;
};

}  // namespace vqtest
