// The store of a backend's sessions: the newest replaces the last, and a refusal that comes after a newer
// session arrived (another dial's) leaves the newer one in place.
#include "tls/client_sessions.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ClientSessions, ForgettingASessionSparesANewerOne) {
    vq::tls::ClientSessions sessions;
    EXPECT_EQ(sessions.current(), nullptr);
    vq::tls::SslSessionPtr first(SSL_SESSION_new()), second(SSL_SESSION_new());
    sessions.keep(first.get());
    EXPECT_EQ(sessions.current().get(), first.get());
    sessions.keep(second.get());
    sessions.forget(first.get());
    EXPECT_EQ(sessions.current().get(), second.get());
    sessions.forget(second.get());
    EXPECT_EQ(sessions.current(), nullptr);
}

}  // namespace
