// The listening sockets handed over to the daemon copy: bound here, matched to their tunnels by the
// descriptor each listening side carries in the hand-off text.
#include "daemon/listeners.hpp"

#include <unistd.h>

#include "sys/listen_socket.hpp"

namespace vq::daemon {
namespace {

// The copy listens on the listening side's address as it stands: one in brackets, or a port out of
// range, can never be bound, and is left to the copy to report.
bool bindable(const model::TCPListen& side) {
    return side.Addr.find_first_of("[]") == std::string::npos && side.Port >= 0 && side.Port <= 65535;
}

}  // namespace

bool opensListenersForCopy(uint32_t uid) { return ::geteuid() == 0 && uid != 0; }

std::vector<int> assignListeners(model::Config& config, bool open) {
    std::vector<int> opened;
    if (!config.Tunnels) return opened;
    for (model::Tunnel& t : *config.Tunnels) {
        t.Listen.Descriptor = 0;
        if (!open || !bindable(t.Listen)) continue;
        Result<int> fd = sys::bindTcpSocket(t.Listen.Addr, static_cast<uint16_t>(t.Listen.Port));
        if (!fd) continue;
        t.Listen.Descriptor = *fd;
        opened.push_back(*fd);
    }
    return opened;
}

}  // namespace vq::daemon
