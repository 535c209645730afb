// The formatter's verbs, a missing value, and quoting.
#include "base/format.hpp"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(Format, Verbs) {
    EXPECT_EQ(Format("%s|%d|%v|%v|%%|%q", {"a", 7, "b", 9, "x\"y\n"}), "a|7|b|9|%|\"x\\\"y\\n\"");
    EXPECT_EQ(Format("%s %s", {"one"}), "one %!s(MISSING)");
    EXPECT_EQ(quote("\x01\xff\xc2\xa0\xc3\xa9"), "\"\\x01\\xff\\u00a0\xc3\xa9\"");
}

}  // namespace
}  // namespace vq
