// User and group lookups against the machine's own databases, as the id tool reports them.
#include "sys/users.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/process.hpp"

namespace {

using namespace vqtest;

// Gives the first line of what id prints, without its newline. A failing id is recorded as a test
// failure, but the caller goes on with whatever was printed.
std::string idOf(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/id");
    RunResult r = run({.argv = args});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// The r in "-run" asks id for the real user instead of the effective one.
TEST(Users, CurrentUserIsTheRealUid) {
    vq::Result<std::string> name = vq::sys::currentUserName();
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, idOf({"-run"}));
}

TEST(Users, PrimaryGroupOrTheNamedGroup) {
    const std::string user = idOf({"-run"});
    vq::Result<vq::sys::UserIds> own = vq::sys::GetUserIds(user, "");
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(std::to_string(own->uid), idOf({"-u", user}));
    EXPECT_EQ(std::to_string(own->gid), idOf({"-g", user}));

    vq::Result<vq::sys::UserIds> nobody = vq::sys::GetUserIds("nobody", "");
    if (!nobody) GTEST_SKIP() << "no user nobody here";
    EXPECT_EQ(std::to_string(nobody->uid), idOf({"-u", "nobody"}));
    EXPECT_EQ(std::to_string(nobody->gid), idOf({"-g", "nobody"}));
    // A group other than the primary one gives that group's id with the user's own id.
    vq::Result<vq::sys::UserIds> other = vq::sys::GetUserIds("nobody", "root");
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->uid, nobody->uid);
    // Group root has id 0, so this gid comes from the named group and not from nobody's own entry.
    EXPECT_EQ(other->gid, 0u);
}

TEST(Users, UnknownNamesAreErrorsNamingThem) {
    vq::Result<vq::sys::UserIds> user = vq::sys::GetUserIds("nobody2", "");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().text(), "user: unknown user nobody2");
    // The user exists here, so the error can only come from the group.
    vq::Result<vq::sys::UserIds> group = vq::sys::GetUserIds("root", "nogroup2");
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error().text(), "group: unknown group nogroup2");
}

TEST(Users, CurrentUserWithoutAnEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on an id without a user entry";
    // The statement runs in a child process, so giving up root does not reach the other tests.
    // Exit code 0 means the lookup failed as wanted, 1 that a name was found and 2 that setuid
    // failed; the message is matched against the child's standard error.
    EXPECT_EXIT(
        {
            if (::setuid(54321) != 0) std::_Exit(2);
            vq::Result<std::string> name = vq::sys::currentUserName();
            std::fprintf(stderr, "%s\n", name ? name->c_str() : name.error().text().c_str());
            std::_Exit(name ? 1 : 0);
        },
        testing::ExitedWithCode(0), "user: unknown userid 54321");
}

}  // namespace
