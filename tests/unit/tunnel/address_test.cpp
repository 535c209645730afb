// Host address text, both ways.
#include "tunnel/address.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vq;

TEST(HostAddress, BracketsAddressesWithColons) {
    struct Case {
        const char* address;
        int32_t port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 8080, "127.0.0.1:8080"},
        {"::1", 443, "[::1]:443"},
        {"", 80, ":80"},
        {"example.org", 0, "example.org:0"},
        {"fe80::1%eth0", 22, "[fe80::1%eth0]:22"},
        {"[::1]", 443, "[[::1]]:443"},  // bracketed once more, so it cannot be listened or dialled on
        {"10.0.0.1", -1, "10.0.0.1:-1"},
        {"10.0.0.1", 70000, "10.0.0.1:70000"},
    };
    for (const Case& c : cases) EXPECT_EQ(vq::tunnel::hostAddress(c.address, c.port), c.text) << c.address;
}

// Reading strips one pair of brackets, allows an empty host and takes ports from 0 to 65535. An
// address with colons needs its brackets, as in ::1:443 nothing marks where the port begins.
TEST(HostAddress, ReadsBackWhatItWrites) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    } good[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080}, {"[::1]:443", "::1", 443}, {":80", "", 80}, {"[]:80", "", 80},
        {"localhost:0", "localhost", 0},       {"h:65535", "h", 65535},
    };
    for (const Case& c : good) {
        Result<vq::tunnel::HostPort> r = vq::tunnel::splitHostPort(c.text);
        // The value may be read only after this check, so a failure must end the test here.
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
        EXPECT_EQ(*r, (vq::tunnel::HostPort{c.host, c.port})) << c.text;
    }
    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"[[::1]]:443", "malformed address: misplaced bracket"}, {"::1:443", "malformed address: too many colons"},
        {"[::1:443", "malformed address: unmatched '['"},        {"a]:1", "malformed address: misplaced bracket"},
        {"10.0.0.1", "malformed address: missing port"},         {"10.0.0.1:-1", "malformed address: invalid port"},
        {"10.0.0.1:70000", "malformed address: invalid port"},   {"10.0.0.1:", "malformed address: invalid port"},
    };
    for (const Bad& b : bad) {
        Result<vq::tunnel::HostPort> r = vq::tunnel::splitHostPort(b.text);
        ASSERT_FALSE(r.ok()) << b.text;
        EXPECT_EQ(r.error().text(), b.error) << b.text;
    }
}

}  // namespace
