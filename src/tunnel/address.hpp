// Host address text: how a tunnel's listening and backend addresses are written, and read back for
// listening and dialling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::tunnel {

// "[" address "]:" port when the address contains ":", else address ":" port; the port in decimal.
std::string hostAddress(std::string_view address, int32_t port);

// An address text taken apart: the host (brackets removed, empty for "every local address") and
// the port number.
struct HostPort {
    std::string host;
    uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

// Reads host address text back. A host with ":" must be bracketed, brackets may appear only around
// the whole host, and the port must be decimal in 0..65535; anything else fails with a text naming
// the address and the fault.
Result<HostPort> splitHostPort(std::string_view text);

}  // namespace vq::tunnel
