// The shared session cache: its bound, the order it gives sessions up in, and removal.
#include "tls/session_cache.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SessionCache, KeepsTheSessionsUsedLastWithinItsBound) {
    vq::tls::SessionCache cache(3);
    for (const char* id : {"a", "b", "c"}) cache.store(id, std::string("session ") + id);
    EXPECT_EQ(cache.find("a"), "session a");  // now used last: "b" is the oldest
    cache.store("d", "session d");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find("b"), std::nullopt);
    cache.store("c", "session c, renewed");  // a stored id takes the new session and counts as used
    cache.store("e", "session e");
    EXPECT_EQ(cache.find("a"), std::nullopt);
    EXPECT_EQ(cache.find("c"), "session c, renewed");
    cache.remove("c");
    cache.remove("no such id");
    EXPECT_EQ(cache.find("c"), std::nullopt);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("d"), "session d");
    EXPECT_EQ(cache.find("e"), "session e");
}

}  // namespace
