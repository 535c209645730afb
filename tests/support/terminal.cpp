// Test support: pseudo-terminal pair; the master side reads the line discipline's settings and output.
#include "support/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vqtest {

// Opens a pseudo-terminal pair and drives it from the master side, where keys are written and the
// echo flag and displayed text are read back. The object owns both descriptors, so the one from
// slave() is valid only during its lifetime. The master is non-blocking, which lets screen() drain
// what is pending and return.
PseudoTerminal::PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("posix_openpt");
    const char* name = ::ptsname(master_);
    if (!name) throw std::runtime_error("ptsname");
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("open pty slave");
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    ::close(slave_);
    ::close(master_);
}

bool PseudoTerminal::echo() const {
    termios t{};
    // On Linux the master reports the slave's settings, so a program turning echo off on its stdin
    // shows here.
    if (::tcgetattr(master_, &t) != 0) throw std::runtime_error("tcgetattr");
    return (t.c_lflag & ECHO) != 0;
}

bool PseudoTerminal::waitEcho(bool on, std::chrono::milliseconds bound) const {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // The flag is probed before the deadline, so even a zero bound tests it once.
    while (echo() != on) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PseudoTerminal::type(std::string_view keys) const {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        throw std::runtime_error("write to pty");
}

std::string PseudoTerminal::screen() const {
    std::string shown;
    char buf[4096];
    // The loop ends when read finds nothing pending; the result may be empty.
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
    return shown;
}

}  // namespace vqtest
