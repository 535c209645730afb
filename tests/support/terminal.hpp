// Test support: a pseudo-terminal to hand a program as its standard input, watched from the master side.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vqtest {

class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The slave side, for Spawn::stdinFd.
    int slave() const { return slave_; }
    // Whether the terminal echoes typed input right now.
    bool echo() const;
    // Probes the echo flag until it equals `on`; false when it did not within the bound.
    bool waitEcho(bool on, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // Keys typed at the terminal.
    void type(std::string_view keys) const;
    // Everything the terminal has displayed since the last call (echoed keys included).
    std::string screen() const;

private:
    int master_ = -1;
    int slave_ = -1;
};

}  // namespace vqtest
