// The PROXY protocol header, versions 1 and 2: reading one strictly and writing one.
#include "tunnel/proxy_header.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vq::tunnel {
namespace {

using asio::ip::tcp;
using State = ProxyRead::State;

// Reads a PROXY header from the bytes received so far and writes one for the other direction.
// readProxyHeader picks the version by signature; readV1 or readV2 then answers invalid, partial
// or complete with the header's length. Nothing is remembered between calls, so a caller with a
// partial answer must pass the same bytes again from the start together with the new ones.
// writeProxyHeader builds the whole header as one string, and for version 2 it computes the size
// before it writes through Cursor.
constexpr std::string_view kV1Sign = "PROXY ";
// The length is given because the literal contains a NUL, at which a view made from the pointer
// alone would end.
constexpr std::string_view kV2Sign{"\r\n\r\n\0\r\nQUIT\n", 12};
// 12 signature bytes, the command, the family and a 16-bit length, which counts what follows these
// 16.
constexpr size_t kV2Fixed = 16;

constexpr uint8_t kCmdLocal = 0x20, kCmdProxy = 0x21;
constexpr uint8_t kFamUnspec = 0x00, kFamTcp4 = 0x11, kFamUdp4 = 0x12, kFamTcp6 = 0x21, kFamUdp6 = 0x22,
                  kFamUnixStream = 0x31, kFamUnixDgram = 0x32;
constexpr uint8_t kTlvAlpn = 0x01, kTlvAuthority = 0x02, kTlvCrc32c = 0x03, kTlvUniqueId = 0x05, kTlvSsl = 0x20,
                  kSubSslVersion = 0x21, kSubSslCn = 0x22;
constexpr size_t kUniqueIdLongest = 128;

// None of these check bounds: the caller must have made sure the bytes are there. The cast keeps a
// byte of 0x80 and above from being sign-extended where char is signed; 0x01 0xF4 reads as 500.
uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
uint16_t u16At(std::string_view s, size_t i) { return static_cast<uint16_t>(byteAt(s, i) << 8 | byteAt(s, i + 1)); }
uint32_t u32At(std::string_view s, size_t i) { return uint32_t{u16At(s, i)} << 16 | u16At(s, i + 2); }

// Whether `bytes` could still become `sign` (or already begin with it).
bool couldBe(std::string_view bytes, std::string_view sign) {
    const size_t n = std::min(bytes.size(), sign.size());
    return bytes.substr(0, n) == sign.substr(0, n);
}

ProxyRead invalid() { return {}; }
// A length of 0 means the total is not known yet; readV2 gives the total once it has read the
// length field.
ProxyRead partial(size_t length = 0) { return {State::Partial, length, {}}; }
ProxyRead complete(size_t length, ProxyHeader header) { return {State::Complete, length, std::move(header)}; }

// ---- Version 1 ----

std::optional<uint16_t> v1Port(std::string_view text) {
    // At most five digits keeps the sum below within 99999, so it cannot overflow. "0" passes,
    // "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

// inet_pton takes the plain forms only: dotted quads without leading zeros, IPv6 without a zone.
std::optional<asio::ip::address> v1Address(std::string_view text, bool six) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so text that passes leaves at least one zero
    // byte in `z`, which inet_pton needs since a view is not terminated.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char z[INET6_ADDRSTRLEN] = {};
    std::memcpy(z, text.data(), text.size());
    if (six) {
        asio::ip::address_v6::bytes_type b;
        if (::inet_pton(AF_INET6, z, b.data()) != 1) return std::nullopt;
        return asio::ip::address_v6(b);
    }
    asio::ip::address_v4::bytes_type b;
    if (::inet_pton(AF_INET, z, b.data()) != 1) return std::nullopt;
    return asio::ip::address_v4(b);
}

// The fields of the line between "PROXY " and CRLF, each exactly one space from the next.
std::optional<ProxyHeader> v1Fields(std::string_view line) {
    // Whatever follows UNKNOWN is ignored, and the header counts as valid but carries no
    // addresses.
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return ProxyHeader{};
    std::array<std::string_view, 5> f;
    for (size_t i = 0; i < f.size(); ++i) {
        const size_t space = line.find(' ');
        // The first four fields must end at a space and the fifth must not contain one, so a
        // missing or a sixth field is refused. A doubled space makes an empty field, which no
        // check below accepts.
        if (i + 1 < f.size() ? space == std::string_view::npos : space != std::string_view::npos) return std::nullopt;
        f[i] = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    if (f[0] != "TCP4" && f[0] != "TCP6") return std::nullopt;
    const bool six = f[0] == "TCP6";
    auto source = v1Address(f[1], six), destination = v1Address(f[2], six);
    auto sourcePort = v1Port(f[3]), destinationPort = v1Port(f[4]);
    if (!source || !destination || !sourcePort || !destinationPort) return std::nullopt;
    return ProxyHeader{.addresses = ProxyAddresses{{*source, *sourcePort}, {*destination, *destinationPort}}};
}

ProxyRead readV1(std::string_view bytes) {
    const std::string_view window = bytes.substr(0, kProxyV1Longest);
    const size_t lf = window.find('\n');
    if (lf == std::string_view::npos) {
        // A CR inside the line cannot be followed by anything but its LF.
        const size_t cr = window.find('\r');
        // A full window without LF can no longer become a valid line. A CR as the very last byte
        // is still fine: its LF may be on the way.
        if (window.size() >= kProxyV1Longest || (cr != std::string_view::npos && cr + 1 < window.size()))
            return invalid();
        return partial();
    }
    // The LF must stand at index 7 or later, so that the CR before it lies behind the sign; with
    // less, the length computed on the next line would wrap around.
    if (lf < kV1Sign.size() + 1 || window[lf - 1] != '\r') return invalid();
    const std::string_view line = window.substr(kV1Sign.size(), lf - 1 - kV1Sign.size());
    // Matters most for UNKNOWN, whose remaining text v1Fields does not look at.
    if (line.find('\r') != std::string_view::npos) return invalid();
    std::optional<ProxyHeader> header = v1Fields(line);
    if (!header) return invalid();
    return complete(lf + 1, std::move(*header));
}

std::string v1Text(const tcp::endpoint& e) {
    asio::ip::address a = e.address();
    if (a.is_v6()) {
        asio::ip::address_v6 six = a.to_v6();
        // A scope would be printed as a "%" suffix, which v1Address refuses too.
        six.scope_id(0);
        return six.to_string();
    }
    return a.to_string();
}

// ---- Version 2 ----

uint32_t crc32c(std::string_view bytes) {
    uint32_t crc = ~0u;
    for (unsigned char b : bytes) {
        crc ^= b;
        // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial
        // is applied without a branch when that bit is set.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Calls take(type, offset, value) for each TLV of `block` (offsets within `block`); false when one does
// not fit or take refuses it.
template <class Take>
bool eachTlv(std::string_view block, Take take) {
    for (size_t at = 0; at < block.size();) {
        // One type byte and two length bytes must be left. Both checks subtract from the size,
        // which cannot wrap as `at` is below it here. For 01 00 02 'h' '2' the length is 2, 5 - 0
        // - 3 = 2 bytes are left, and `at` moves to 5, the end. An empty value still advances by
        // 3.
        if (block.size() - at < 3) return false;
        const size_t length = u16At(block, at + 1);
        if (block.size() - at - 3 < length) return false;
        if (!take(byteAt(block, at), at + 3, block.substr(at + 3, length))) return false;
        at += 3 + length;
    }
    return true;
}

std::optional<ProxySsl> v2Ssl(std::string_view value) {
    // One byte of client flags and the 32-bit verify result come before the nested TLVs.
    constexpr size_t kFixed = 5;
    if (value.size() < kFixed) return std::nullopt;
    ProxySsl ssl{.client = byteAt(value, 0), .verify = u32At(value, 1)};
    const bool fits = eachTlv(value.substr(kFixed), [&](uint8_t type, size_t, std::string_view v) {
        if (type == kSubSslVersion) ssl.version = v;
        if (type == kSubSslCn) ssl.commonName = v;
        return true;
    });
    if (!fits) return std::nullopt;
    return ssl;
}

bool v2Tlvs(std::string_view header, size_t from, ProxyHeader& into) {
    // `from` must not lie beyond the header, or substr throws; readV2 checks that first. On false
    // `into` may be partly filled, and readV2 drops it.
    return eachTlv(header.substr(from), [&](uint8_t type, size_t offset, std::string_view value) {
        switch (type) {
            case kTlvAlpn:
                into.alpn = value;
                return true;
            case kTlvAuthority:
                into.authority = value;
                return true;
            case kTlvCrc32c: {
                if (value.size() != 4) return false;
                // The checksum covers the whole header with its own field as zeros.
                std::string zeroed(header);
                // `offset` counts from the start of the TLVs, hence the addition: with IPv4
                // addresses `from` is 28, and a checksum that comes first has its value at 28 + 3
                // = 31.
                std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(from + offset), 4, '\0');
                return crc32c(zeroed) == u32At(value, 0);
            }
            case kTlvUniqueId:
                // Only the length is checked; the value is not passed on.
                return value.size() <= kUniqueIdLongest;
            case kTlvSsl:
                into.ssl = v2Ssl(value);
                return into.ssl.has_value();
            default:  // NOOP, NETNS and types of others' own: skipped
                return true;
        }
    });
}

tcp::endpoint v2Endpoint(std::string_view block, size_t addressAt, size_t portAt, bool six) {
    // The block must hold the 12 or 36 bytes of its family, which readV2 has checked against the
    // length field.
    if (six) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), block.data() + addressAt, b.size());
        return {asio::ip::address_v6(b), u16At(block, portAt)};
    }
    return {asio::ip::address_v4(u32At(block, addressAt)), u16At(block, portAt)};
}

ProxyRead readV2(std::string_view bytes) {
    // The length field sits in bytes 14 and 15, so no total can be given yet.
    if (bytes.size() < kV2Fixed) return partial();
    const uint8_t command = byteAt(bytes, 12), family = byteAt(bytes, 13);
    if (command != kCmdLocal && command != kCmdProxy) return invalid();
    size_t block;
    switch (family) {
        case kFamUnspec:
            block = 0;
            break;
        case kFamTcp4:
        case kFamUdp4:
            // Two addresses of 4 bytes and two ports of 2; for IPv6 below, 2 * 16 + 2 * 2 = 36.
            block = 12;
            break;
        case kFamTcp6:
        case kFamUdp6:
            block = 36;
            break;
        case kFamUnixStream:
        case kFamUnixDgram:
            block = 216;
            break;
        default:
            return invalid();
    }
    const bool datagram = family == kFamUdp4 || family == kFamUdp6 || family == kFamUnixDgram;
    // With LOCAL a datagram family is let through, since its addresses are skipped anyway.
    if (command == kCmdProxy && datagram) return invalid();
    const size_t length = kV2Fixed + u16At(bytes, 14);
    // Keeps the address reads and the start of the TLVs inside the header. It comes before the
    // wait for more bytes, so a length too short for its family is refused after 16 bytes.
    if (length < kV2Fixed + block) return invalid();
    if (bytes.size() < length) return partial(length);
    const std::string_view header = bytes.substr(0, length);
    ProxyHeader out;
    // LOCAL, unspecified and Unix socket headers are complete without addresses.
    if (command == kCmdProxy && (family == kFamTcp4 || family == kFamTcp6)) {
        const bool six = family == kFamTcp6;
        const std::string_view addresses = header.substr(kV2Fixed);
        const size_t width = six ? 16 : 4;
        // Both addresses come first, then both ports: offsets 0, 4, 8 and 10 for IPv4, and 0, 16,
        // 32 and 34 for IPv6.
        out.addresses =
            ProxyAddresses{v2Endpoint(addresses, 0, 2 * width, six), v2Endpoint(addresses, width, 2 * width + 2, six)};
    }
    if (!v2Tlvs(header, kV2Fixed + block, out)) return invalid();
    return complete(length, std::move(out));
}

// No server name, ALPN protocol, version or sane common name comes near this; a longer value is left
// out, so that the lengths of the SSL TLV and of the header always fit their 16 bits.
constexpr size_t kTlvValueLongest = 1024;

// tlvSize and Cursor::tlv must both decide by this, or the computed size and the bytes written
// would differ.
bool written(std::string_view value) { return !value.empty() && value.size() <= kTlvValueLongest; }
size_t tlvSize(std::string_view value) { return written(value) ? 3 + value.size() : 0; }

// Writes big-endian numbers and bytes into a buffer sized for them beforehand.
struct Cursor {
    // Moves on with each write and is never checked against the end, so writeV2's size must count
    // every byte written.
    char* at;
    void u8(uint8_t v) { *at++ = static_cast<char>(v); }
    void u16(size_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xffff);
    }
    void raw(std::string_view b) { at = std::copy(b.begin(), b.end(), at); }
    void tlv(uint8_t type, std::string_view value) {
        if (!written(value)) return;
        u8(type);
        u16(value.size());
        raw(value);
    }
    void address(const asio::ip::address& a) {
        if (!a.is_v6()) return u32(a.to_v4().to_uint());
        const auto b = a.to_v6().to_bytes();
        at = std::copy(b.begin(), b.end(), at);
    }
};

// One allocation of the header's size: it is written for every connection to the backend.
std::string writeV2(const ProxyHeader& h, bool withAddresses) {
    // The source alone decides the family, which holds because oneFamily was asked before.
    const bool six = withAddresses && h.addresses->source.address().is_v6();
    const size_t sslSize = h.ssl ? 3 + 5 + tlvSize(h.ssl->version) + tlvSize(h.ssl->commonName) : 0;
    // At most 16 + 36 + 2 * 1027 + (8 + 2 * 1027) = 4168 bytes, well within the 16-bit length.
    const size_t size =
        kV2Fixed + (withAddresses ? (six ? 36 : 12) : 0) + tlvSize(h.alpn) + tlvSize(h.authority) + sslSize;
    std::string out(size, '\0');
    Cursor c{out.data()};
    c.raw(kV2Sign);
    c.u8(withAddresses ? kCmdProxy : kCmdLocal);
    c.u8(withAddresses ? (six ? kFamTcp6 : kFamTcp4) : kFamUnspec);
    c.u16(size - kV2Fixed);
    if (withAddresses) {
        c.address(h.addresses->source.address());
        c.address(h.addresses->destination.address());
        c.u16(h.addresses->source.port());
        c.u16(h.addresses->destination.port());
    }
    c.tlv(kTlvAlpn, h.alpn);
    c.tlv(kTlvAuthority, h.authority);
    if (h.ssl) {
        c.u8(kTlvSsl);
        // The length leaves out the TLV's own type and length bytes, which sslSize includes.
        c.u16(sslSize - 3);
        c.u8(h.ssl->client);
        c.u32(h.ssl->verify);
        c.tlv(kSubSslVersion, h.ssl->version);
        c.tlv(kSubSslCn, h.ssl->commonName);
    }
    return out;
}

// Addresses of two families, which no socket has, are written as none.
bool oneFamily(const std::optional<ProxyAddresses>& a) {
    return a && a->source.address().is_v6() == a->destination.address().is_v6();
}

}  // namespace

ProxyRead readProxyHeader(std::string_view bytes) {
    if (bytes.empty()) return partial();
    // The signatures differ in their first byte, so one byte is enough to rule out a version.
    if (couldBe(bytes, kV2Sign)) return bytes.size() < kV2Sign.size() ? partial() : readV2(bytes);
    if (couldBe(bytes, kV1Sign)) return bytes.size() < kV1Sign.size() ? partial() : readV1(bytes);
    return invalid();
}

std::string writeProxyHeader(int version, const ProxyHeader& header) {
    const bool withAddresses = oneFamily(header.addresses);
    if (version == 2) return writeV2(header, withAddresses);
    // Version 1 has no room for ALPN, authority or SSL details, so they are dropped on this path
    // with or without addresses.
    if (!withAddresses) return "PROXY UNKNOWN\r\n";
    const ProxyAddresses& a = *header.addresses;
    return std::string(kV1Sign) + (a.source.address().is_v6() ? "TCP6 " : "TCP4 ") + v1Text(a.source) + " " +
           v1Text(a.destination) + " " + std::to_string(a.source.port()) + " " + std::to_string(a.destination.port()) +
           "\r\n";
}

}  // namespace vq::tunnel
