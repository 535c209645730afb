// Host address text: writing a tunnel address with its port, and taking such a text apart.
#include "tunnel/address.hpp"

#include "base/text.hpp"

namespace vq::tunnel {
namespace {

Error malformed(std::string_view fault) { return Error("malformed address: " + std::string(fault)); }

}  // namespace

std::string hostAddress(std::string_view address, int32_t port) {
    std::string portText = std::to_string(port);
    // A colon marks an IPv6 address: "::1" with 443 gives "[::1]:443". Text already in brackets
    // would get a second pair.
    if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]:" + portText;
    return std::string(address) + ":" + portText;
}

Result<HostPort> splitHostPort(std::string_view text) {
    // The last colon separates the port, so those inside a bracketed IPv6 host stay with the host.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return malformed("missing port");
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return malformed("unmatched '['");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // An unbracketed "::1" ends up here: its split leaves ":" as the host.
        return malformed("too many colons");
    }
    // Runs after the outer pair is removed, so "[[::1]]:80" is refused too. An empty host passes:
    // ":80" gives an empty host and port 80.
    if (host.find_first_of("[]") != std::string_view::npos) return malformed("misplaced bracket");
    std::optional<uint32_t> number = parseUint32(port);
    if (!number || *number > 65535) return malformed("invalid port");
    return HostPort{std::string(host), static_cast<uint16_t>(*number)};
}

}  // namespace vq::tunnel
