// velquarto running tunnels described in code, in a private home; for tests that need the real
// daemon serving connections.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tunnels.hpp"

namespace vqtest {

class TunnelDaemon {
public:
    // --foreground loads the files the configuration names; the daemon copy (--daemon) takes the
    // configuration as loaded, PEM text and all.
    enum Mode { Foreground, Copy };

    explicit TunnelDaemon(const std::vector<TunnelEntry>& tunnels, std::vector<std::string> extra = {"--mono"},
                          Mode mode = Foreground);

    Background& proc() { return proc_; }
    // Started and listening on every port given, or on every tunnel's.
    bool ready(std::initializer_list<int> ports);
    bool ready(const std::vector<TunnelEntry>& tunnels);

private:
    Spawn spawn(const std::vector<TunnelEntry>& tunnels, std::vector<std::string> extra, Mode mode);

    TempDir home_;
    Background proc_;
};

}  // namespace vqtest
