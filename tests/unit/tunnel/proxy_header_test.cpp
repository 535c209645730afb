// The PROXY protocol header codec: good and bad headers of both versions, and what is written.
#include "tunnel/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vq;
using asio::ip::make_address;
using State = vq::tunnel::ProxyRead::State;

// The length 12 is passed because the signature holds a NUL as its fifth byte: built from the bare
// literal, the string would stop after four bytes and no v2 header below would begin as it must.
const std::string kSign("\r\n\r\n\0\r\nQUIT\n", 12);

// Takes ints so that values above 127, such as 0xbb, can stand in the braces without a narrowing
// error; each is cut to one byte, so a value must fit in 0 to 255.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// 127.0.0.1:12345 -> 10.0.0.2:443 as a v2 address block.
const std::string kV4Block = bytes({127, 0, 0, 1, 10, 0, 0, 2, 0x30, 0x39, 0x01, 0xbb});

// Puts the 16-byte fixed part before `rest`: 12 bytes of signature, the command, the family, and
// the size of `rest` with its high byte first. For kV4Block the length bytes are 0 and 12; for 216
// bytes they are 0 and 216. The length is computed here, so a row that needs a wrong one has to
// damage `rest` itself. `rest` must stay within 65535 bytes, or the two length bytes no longer
// tell its size.
std::string v2(int command, int family, const std::string& rest) {
    return kSign + bytes({command, family, static_cast<int>(rest.size() >> 8), static_cast<int>(rest.size() & 0xff)}) +
           rest;
}

// Must stay equal to kV4Block, where the ports are 0x3039 (12345) and 0x01bb (443): rows for both
// versions are checked against this pair.
vq::tunnel::ProxyAddresses v4Pair() { return {{make_address("127.0.0.1"), 12345}, {make_address("10.0.0.2"), 443}}; }
// The same pair as v6Block in the next test. Ports 1 and 65535 show a swapped byte order (1 would
// read as 256) and the top of the range.
vq::tunnel::ProxyAddresses v6Pair() { return {{make_address("2001:db8::1"), 1}, {make_address("::1"), 65535}}; }

TEST(ProxyHeader, ReadsWellFormedHeadersAndLeavesTheStreamAfterThem) {
    // 36 bytes: two addresses of 16, then two ports of 2, high byte first.
    const std::string v6Block = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                       0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                       0,    1,    0xff, 0xff});
    // The outer length 30 covers what is nested in it: 5 bytes (one of client flags, four of
    // verify result), 3 + 7 for the version and 3 + 12 for the common name. Change either text and
    // both its own length and the 30 must follow.
    const std::string ssl = bytes({0x20, 0, 30, 0x07, 0, 0, 0, 0}) + bytes({0x21, 0, 7}) + "TLSv1.3" +
                            bytes({0x22, 0, 12}) + "client.local";
    // Types 0x04 and 0xe0 have no counterpart in the expected header. They stand before the SSL
    // TLV, so a reader that skipped them by a wrong length would lose the SSL fields too.
    const std::string tlvs = bytes({0x01, 0, 2}) + "h2" + bytes({0x02, 0, 11}) + "example.org" +
                             bytes({0x04, 0, 3, 0, 0, 0}) + bytes({0xe0, 0, 1, 9}) + ssl;
    // Fields that `expected` leaves out must come back at their defaults, so `{}` demands that no
    // address is reported, even for LOCAL with a full address block. In the longest v1 row, 14
    // bytes of text and the CRLF make 16, which is why the filler is kProxyV1Longest - 16.
    struct Case {
        const char* name;
        std::string header;
        vq::tunnel::ProxyHeader expected;
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 127.0.0.1 10.0.0.2 12345 443\r\n", {.addresses = v4Pair()}},
        {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n", {.addresses = v6Pair()}},
        {"v1 port 0",
         "PROXY TCP4 1.2.3.4 5.6.7.8 0 0\r\n",
         {.addresses = vq::tunnel::ProxyAddresses{{make_address("1.2.3.4"), 0}, {make_address("5.6.7.8"), 0}}}},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", {}},
        {"v1 UNKNOWN with what it ignores", "PROXY UNKNOWN ffff:f...f:ffff 1.2.3.4 65535 x\r\n", {}},
        {"v1 longest", "PROXY UNKNOWN " + std::string(vq::tunnel::kProxyV1Longest - 16, 'x') + "\r\n", {}},
        {"v2 TCP4", v2(0x21, 0x11, kV4Block), {.addresses = v4Pair()}},
        {"v2 TCP6", v2(0x21, 0x21, v6Block), {.addresses = v6Pair()}},
        {"v2 LOCAL", v2(0x20, 0x00, ""), {}},
        {"v2 LOCAL with an address block", v2(0x20, 0x11, kV4Block), {}},
        {"v2 UNSPEC", v2(0x21, 0x00, ""), {}},
        {"v2 unix stream", v2(0x21, 0x31, std::string(216, 'u')), {}},
        {"v2 TLVs, unknown ones skipped",
         v2(0x21, 0x11, kV4Block + tlvs),
         {.addresses = v4Pair(),
          .alpn = "h2",
          .authority = "example.org",
          .ssl = vq::tunnel::ProxySsl{.client = 7, .verify = 0, .version = "TLSv1.3", .commonName = "client.local"}}},
        {"v2 matching CRC32c",
         v2(0x21, 0x11, kV4Block + bytes({0x03, 0, 4, 0x0d, 0xb6, 0xdf, 0x4c})),
         {.addresses = v4Pair()}},
        {"v2 SSL TLV of a failed verification, no sub-TLVs",
         v2(0x20, 0x00, bytes({0x20, 0, 5, 0x01, 0, 0, 0, 0x15})),
         {.ssl = vq::tunnel::ProxySsl{.client = 1, .verify = 0x15}}},
    };
    for (const Case& c : cases) {
        // What follows the header is the stream's, and not read: a TLS ClientHello, say.
        const std::string stream = c.header + "\x16\x03\x01 and more\r\n";
        vq::tunnel::ProxyRead r = vq::tunnel::readProxyHeader(stream);
        ASSERT_EQ(r.state, State::Complete) << c.name;
        // The length must stop at the header's end although more bytes, with another CRLF among
        // them, follow.
        EXPECT_EQ(r.length, c.header.size()) << c.name;
        EXPECT_EQ(r.header, c.expected) << c.name;
    }
}

TEST(ProxyHeader, RefusesMalformedHeaders) {
    // Most rows are a good header with one defect, so that a refusal can be put down to it. The
    // UDP6 row, for instance, has a full 36-byte block, leaving the family as the cause, and the
    // wrong CRC32c differs from the matching one above in its last byte.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no header", "GET / HTTP/1.1\r\n"},
        {"a TLS ClientHello", "\x16\x03\x01\x02\x00\x01"},
        {"lower case", "proxy TCP4 127.0.0.1 10.0.0.2 1 2\r\n"},
        {"v1 LF alone", "PROXY TCP4 127.0.0.1 10.0.0.2 1 2\n"},
        {"v1 CR without LF", "PROXY TCP4 127.0.0.1\r10.0.0.2 1 2\r\n"},
        {"v1 two spaces", "PROXY TCP4  127.0.0.1 10.0.0.2 1 2\r\n"},
        {"v1 trailing space", "PROXY TCP4 127.0.0.1 10.0.0.2 1 2 \r\n"},
        {"v1 field missing", "PROXY TCP4 127.0.0.1 10.0.0.2 1\r\n"},
        {"v1 unknown protocol", "PROXY UDP4 127.0.0.1 10.0.0.2 1 2\r\n"},
        {"v1 nothing after PROXY", "PROXY \r\n"},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
        {"v1 IPv4 address under TCP6", "PROXY TCP6 127.0.0.1 10.0.0.2 1 2\r\n"},
        {"v1 address with a zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"},
        {"v1 octet with a leading zero", "PROXY TCP4 127.0.0.01 10.0.0.2 1 2\r\n"},
        {"v1 host name", "PROXY TCP4 localhost 10.0.0.2 1 2\r\n"},
        {"v1 port too big", "PROXY TCP4 127.0.0.1 10.0.0.2 65536 2\r\n"},
        {"v1 port with a leading zero", "PROXY TCP4 127.0.0.1 10.0.0.2 01 2\r\n"},
        {"v1 port with a sign", "PROXY TCP4 127.0.0.1 10.0.0.2 +1 2\r\n"},
        {"v1 longer than 107 bytes", "PROXY UNKNOWN " + std::string(vq::tunnel::kProxyV1Longest - 15, 'x') + "\r\n"},
        {"v2 version 1", v2(0x11, 0x11, kV4Block)},
        {"v2 unknown command", v2(0x22, 0x11, kV4Block)},
        {"v2 unknown family", v2(0x21, 0x41, kV4Block)},
        {"v2 UDP4", v2(0x21, 0x12, kV4Block)},
        {"v2 UDP6", v2(0x21, 0x22, std::string(36, '\0'))},
        {"v2 address block longer than the length", v2(0x21, 0x11, kV4Block.substr(0, 11))},
        {"v2 TLV past the end", v2(0x21, 0x11, kV4Block + bytes({0x01, 0, 3}) + "h2")},
        {"v2 TLV cut in its type and length", v2(0x21, 0x11, kV4Block + bytes({0x01, 0}))},
        {"v2 wrong CRC32c", v2(0x21, 0x11, kV4Block + bytes({0x03, 0, 4, 0x0d, 0xb6, 0xdf, 0x4d}))},
        {"v2 CRC32c of 3 bytes", v2(0x21, 0x11, kV4Block + bytes({0x03, 0, 3, 0, 0, 0}))},
        {"v2 SSL TLV too short", v2(0x21, 0x11, kV4Block + bytes({0x20, 0, 4, 1, 0, 0, 0}))},
        {"v2 SSL sub-TLV past its TLV", v2(0x21, 0x11, kV4Block + bytes({0x20, 0, 8, 1, 0, 0, 0, 0, 0x21, 0, 9}))},
        {"v2 unique id over 128 bytes", v2(0x21, 0x11, kV4Block + bytes({0x05, 0, 129}) + std::string(129, 'i'))},
    };
    // Invalid is asked for, not merely "not Complete": Partial would mean that more bytes could
    // still mend the header.
    for (const Case& c : cases) EXPECT_EQ(vq::tunnel::readProxyHeader(c.bytes).state, State::Invalid) << c.name;
}

// A header that arrives in pieces is Partial at every cut short of its end (and says its length once
// v2's fixed part is in), and Complete at the end; so is one cut short of its CRLF.
TEST(ProxyHeader, EveryPrefixOfAHeaderIsPartial) {
    const std::string headers[] = {
        "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n",
        v2(0x21, 0x11, kV4Block + bytes({0x02, 0, 3}) + "a.b"),
    };
    for (const std::string& h : headers) {
        // Starts at 0: an empty input is Partial as well.
        for (size_t n = 0; n < h.size(); ++n) {
            vq::tunnel::ProxyRead r = vq::tunnel::readProxyHeader(std::string_view(h).substr(0, n));
            ASSERT_EQ(r.state, State::Partial) << n << " of " << h.size();
            // A leading CR marks the v2 header. Its size is 16 + 12 + 6 = 34, so the length is 0
            // at n = 15 and 34 from n = 16 on. A v1 header carries no length, so 0 is expected at
            // each cut.
            EXPECT_EQ(r.length, h[0] == '\r' && n >= 16 ? h.size() : 0u) << n;
        }
        EXPECT_EQ(vq::tunnel::readProxyHeader(h).state, State::Complete);
    }
    // 14 bytes of text and 93 of filler make 107; the next check has one byte less and must still
    // be Partial, which pins the limit to the exact byte.
    EXPECT_EQ(vq::tunnel::readProxyHeader("PROXY UNKNOWN " + std::string(vq::tunnel::kProxyV1Longest - 14, 'x')).state,
              State::Invalid)
        << "107 bytes without a CRLF can never become a header";
    EXPECT_EQ(vq::tunnel::readProxyHeader("PROXY UNKNOWN " + std::string(vq::tunnel::kProxyV1Longest - 15, 'x')).state,
              State::Partial);
    // A v2 header of the largest length, most of it still to come.
    vq::tunnel::ProxyRead big = vq::tunnel::readProxyHeader(v2(0x20, 0x00, "").substr(0, 14) + "\xff\xff");
    // The first 14 bytes of an empty LOCAL header are kept and its zero length is replaced by
    // 0xffff.
    EXPECT_EQ(big.state, State::Partial);
    // 65551 in all, more than 16 bits hold: a sum kept in the width of the length field would wrap
    // to 15.
    EXPECT_EQ(big.length, 16u + 65535u);
}

TEST(ProxyHeader, WritesWhatItReadsBack) {
    const vq::tunnel::ProxySsl ssl{
        .client = vq::tunnel::kProxyClientSsl | vq::tunnel::kProxyClientCertConn | vq::tunnel::kProxyClientCertSess,
        .verify = 0,
        .version = "TLSv1.3",
        .commonName = "client.local"};
    const vq::tunnel::ProxyHeader headers[] = {
        {.addresses = v4Pair()},
        {.addresses = v6Pair()},
        {},
        {.addresses = v4Pair(), .alpn = "http/1.1", .authority = "a.example", .ssl = ssl},
        {.ssl = vq::tunnel::ProxySsl{.client = vq::tunnel::kProxyClientSsl, .verify = 1, .version = "TLSv1.2"}},
    };
    for (const vq::tunnel::ProxyHeader& h : headers) {
        for (int version : {1, 2}) {
            // Found without its namespace through the type of `h`; the calls below that pass a
            // braced list have no type to look in and must be qualified.
            const std::string written = writeProxyHeader(version, h);
            vq::tunnel::ProxyRead r = vq::tunnel::readProxyHeader(written);
            ASSERT_EQ(r.state, State::Complete) << version;
            EXPECT_EQ(r.length, written.size());
            vq::tunnel::ProxyHeader expected = h;
            // Version 1 has room for the addresses alone, so ALPN, authority and SSL are expected
            // to be gone after the round trip.
            if (version == 1) expected = {.addresses = h.addresses};
            EXPECT_EQ(r.header, expected) << version;
        }
    }
}

// Complements the round trip, which would pass if writer and reader shared the same mistake.
TEST(ProxyHeader, WritesTheExactBytes) {
    EXPECT_EQ(vq::tunnel::writeProxyHeader(1, {.addresses = v4Pair()}), "PROXY TCP4 127.0.0.1 10.0.0.2 12345 443\r\n");
    EXPECT_EQ(vq::tunnel::writeProxyHeader(1, {.addresses = v6Pair()}), "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n");
    EXPECT_EQ(vq::tunnel::writeProxyHeader(1, {}), "PROXY UNKNOWN\r\n");
    EXPECT_EQ(vq::tunnel::writeProxyHeader(2, {.addresses = v4Pair()}), v2(0x21, 0x11, kV4Block));
    // Without addresses the command is LOCAL (0x20) and the block is empty.
    EXPECT_EQ(vq::tunnel::writeProxyHeader(2, {}), v2(0x20, 0x00, ""));
    // TLVs are written even when there are no addresses. The SSL length 9 is 5 fixed bytes plus 3
    // + 1 for the name; the empty version gets no sub-TLV.
    EXPECT_EQ(vq::tunnel::writeProxyHeader(
                  2, {.alpn = "h2", .ssl = vq::tunnel::ProxySsl{.client = 1, .verify = 0, .commonName = "c"}}),
              v2(0x20, 0x00, bytes({0x01, 0, 2}) + "h2" + bytes({0x20, 0, 9, 1, 0, 0, 0, 0, 0x22, 0, 1}) + "c"));
    // A link-local address's zone is no part of it on the wire.
    asio::ip::address_v6 zoned = make_address("fe80::1").to_v6();
    // With a scope set, Asio's own text form of the address carries a zone after a percent sign,
    // which the reader refuses, as a row above shows.
    zoned.scope_id(3);
    EXPECT_EQ(vq::tunnel::writeProxyHeader(1, {.addresses = vq::tunnel::ProxyAddresses{{zoned, 1}, {zoned, 2}}}),
              "PROXY TCP6 fe80::1 fe80::1 1 2\r\n");
    // A value too long for a TLV is left out rather than overflowing the lengths.
    EXPECT_EQ(vq::tunnel::writeProxyHeader(
                  2, {.ssl = vq::tunnel::ProxySsl{.client = 1, .verify = 0, .commonName = std::string(70000, 'c')}}),
              v2(0x20, 0x00, bytes({0x20, 0, 5, 1, 0, 0, 0, 0})));
    // Addresses of two families, which no connection has, go as none.
    const vq::tunnel::ProxyHeader mixed{
        .addresses = vq::tunnel::ProxyAddresses{{make_address("1.2.3.4"), 1}, {make_address("::1"), 2}}};
    EXPECT_EQ(writeProxyHeader(1, mixed), "PROXY UNKNOWN\r\n");
    // The v2 form falls back to LOCAL with an empty block, the same bytes as for a header without
    // addresses.
    EXPECT_EQ(writeProxyHeader(2, mixed), v2(0x20, 0x00, ""));
}

}  // namespace
