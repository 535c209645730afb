// Opening the bound TCP socket of a listener, in the launcher (to hand it over) and in the tunnel
// process alike.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace vq::sys {

// A TCP socket bound to the host and port, not yet listening, close-on-exec and never one of the
// standard three descriptors (so that it can be handed to a child as it is). An empty host binds
// every local address, IPv6 and IPv4 together where the platform allows; a host name is resolved and
// its first address used. Address reuse is on, so that a restarted daemon binds while old connections
// linger in TIME_WAIT. The error is the system's reason alone, coded with its errno where it has one.
Result<int> bindTcpSocket(std::string_view host, uint16_t port);

// The address family of a bound TCP socket (AF_INET or AF_INET6) and its port; an error when the
// descriptor is not a TCP stream socket of either family.
struct SocketAddress {
    int family = 0;
    uint16_t port = 0;
};
Result<SocketAddress> boundTcpAddress(int fd);

}  // namespace vq::sys
