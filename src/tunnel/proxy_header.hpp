// The PROXY protocol header (versions 1 and 2) that carries a client's addresses over a balancer's hop:
// finding and reading one at the start of a stream, and writing one. Byte work only, no sockets.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::tunnel {

// The flags of the SSL TLV's client field.
inline constexpr uint8_t kProxyClientSsl = 0x01;       // the client spoke TLS
inline constexpr uint8_t kProxyClientCertConn = 0x02;  // and presented a certificate on this connection
inline constexpr uint8_t kProxyClientCertSess = 0x04;  // or in the session it resumed

// What the SSL TLV (0x20) says of the client's TLS.
struct ProxySsl {
    uint8_t client = 0;
    uint32_t verify = 0;     // 0: the client's certificate was presented and verified
    std::string version;     // the SSL_VERSION sub-TLV, "TLSv1.3" say
    std::string commonName;  // the SSL_CN sub-TLV: the client certificate's subject CN
    bool operator==(const ProxySsl&) const = default;
};

struct ProxyAddresses {
    asio::ip::tcp::endpoint source;       // the client
    asio::ip::tcp::endpoint destination;  // the address the client connected to
    bool operator==(const ProxyAddresses&) const = default;
};

struct ProxyHeader {
    // None for v1 UNKNOWN, v2 LOCAL, or a v2 family other than TCP over IPv4 or IPv6.
    std::optional<ProxyAddresses> addresses;
    std::string alpn;       // v2 only: the ALPN TLV (0x01)
    std::string authority;  // v2 only: the AUTHORITY TLV (0x02), the TLS server name
    std::optional<ProxySsl> ssl;
    bool operator==(const ProxyHeader&) const = default;
};

// What the first bytes of a stream hold.
struct ProxyRead {
    enum class State {
        Complete,  // a well-formed header takes the first `length` bytes
        Partial,   // every byte given belongs to a header that is not complete yet
        Invalid,   // not a header, or a malformed one
    };
    State state = State::Invalid;
    // Complete: the header's length. Partial: its whole length where the bytes tell (a v2 header past
    // its fixed part), else 0.
    size_t length = 0;
    ProxyHeader header;  // Complete only
};

// The longest v1 header, CRLF included.
inline constexpr size_t kProxyV1Longest = 107;

// Reads the header at the start of `bytes`, strictly: v1's line ("TCP4", "TCP6" or "UNKNOWN", single
// spaces, addresses of its family, decimal ports without leading zeros, CRLF within 107 bytes); v2's
// signature, version 2, command LOCAL or PROXY, a defined family (a datagram one refused: a stream's
// client cannot have come over one), an address block that fits its length and TLVs that fill the
// rest exactly, a CRC32c TLV matching the header and SSL sub-TLVs filling theirs. Bytes after the
// header are not looked at.
ProxyRead readProxyHeader(std::string_view bytes);

// One header of version 1 or 2 for `header`: TCP4 or TCP6 as the addresses are (both of one family),
// v1 UNKNOWN or v2 LOCAL without them. Only v2 carries the TLVs, each when it has a value of at most
// 1024 bytes.
std::string writeProxyHeader(int version, const ProxyHeader& header);

}  // namespace vq::tunnel
