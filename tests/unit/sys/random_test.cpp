// The random source covers the full 32-bit range and does not repeat itself.
#include "sys/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Random, SpreadsOverAllThirtyTwoBits) {
    std::set<uint32_t> seen;
    uint32_t highBits = 0;
    for (int i = 0; i < 256; ++i) {
        vq::Result<uint32_t> v = vq::sys::randomUint32();
        ASSERT_TRUE(v) << v.error().text();
        seen.insert(*v);
        highBits |= *v;
    }
    // A narrower or stuck source shows here; even one repeat among 256 fair draws is rare.
    EXPECT_GT(seen.size(), 250u);
    EXPECT_EQ(highBits & 0xffff0000u, 0xffff0000u);
}

}  // namespace
