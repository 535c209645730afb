// The store of a backend's sessions: dials at once get sessions none of them offered, the newest first,
// then the newest again; a refusal drops the session refused and the older ones; the oldest goes past the bound.
#include "tls/client_sessions.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vq::tls::ClientSessions;
using vq::tls::SslSessionPtr;

std::vector<SslSessionPtr> newSessions(size_t n) {
    std::vector<SslSessionPtr> made;
    for (size_t i = 0; i < n; ++i) made.emplace_back(SSL_SESSION_new());
    return made;
}

TEST(ClientSessions, DialsAtOnceOfferSessionsNoneOfThemOffered) {
    ClientSessions sessions;
    EXPECT_EQ(sessions.take(), nullptr);
    auto made = newSessions(3);
    sessions.keep(made[0].get());
    sessions.keep(made[1].get());
    EXPECT_EQ(sessions.take().get(), made[1].get());
    EXPECT_EQ(sessions.take().get(), made[0].get());
    // All offered: the newest again.
    EXPECT_EQ(sessions.take().get(), made[1].get());
    // One that arrives meanwhile goes before them.
    sessions.keep(made[2].get());
    EXPECT_EQ(sessions.take().get(), made[2].get());
    EXPECT_EQ(sessions.take().get(), made[2].get());
}

TEST(ClientSessions, ForgettingASessionDropsTheOlderOnesAndSparesTheNewer) {
    ClientSessions sessions;
    auto made = newSessions(3);
    for (const SslSessionPtr& s : made) sessions.keep(s.get());
    sessions.forget(made[1].get());
    sessions.forget(made[1].get());  // a second refusal of the same one
    EXPECT_EQ(sessions.take().get(), made[2].get());
    EXPECT_EQ(sessions.take().get(), made[2].get());
    sessions.forget(made[2].get());
    EXPECT_EQ(sessions.take(), nullptr);
}

TEST(ClientSessions, PastTheBoundTheOldestGoes) {
    ClientSessions sessions;
    auto made = newSessions(ClientSessions::kKept + 1);
    for (const SslSessionPtr& s : made) sessions.keep(s.get());
    for (size_t i = made.size(); i-- > 1;) EXPECT_EQ(sessions.take().get(), made[i].get());
    EXPECT_EQ(sessions.take().get(), made.back().get());
}

}  // namespace
