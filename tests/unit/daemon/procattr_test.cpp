// The daemon copy's start: ids, supplementary groups, descriptors, session, and failures before exec.
#include "daemon/procattr.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"
#include "support/procinfo.hpp"

namespace {

using namespace vqtest;
namespace fs = std::filesystem;

// Reaps the child and gives its exit status. A child ended by a signal gives -1, which no real
// status from 0 to 255 can equal.
int waitExit(pid_t pid) {
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(ProcAttr, RootDropsSupplementaryGroups) {
    vq::daemon::ProcAttr attr = vq::daemon::buildProcAttr(65534, 65534);
    EXPECT_EQ(attr.uid, 65534u);
    EXPECT_EQ(attr.gid, 65534u);
    EXPECT_EQ(attr.clearGroups, ::geteuid() == 0);
}

TEST(StartProcess, ChildRunsWithTheIdsAndOnlyTheStandardStreams) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    // A descriptor the launcher holds without close-on-exec must not reach the child.
    // One below and one above the descriptors the start itself opens.
    int low = ::open(dir.write("leak-marker", "").c_str(), O_RDONLY);
    ASSERT_GE(low, 3);
    int high = ::fcntl(low, F_DUPFD, 100);
    ::setenv("VQ_HANDOFF_PROBE", "kept", 1);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());

    const std::string script =
        "cat /proc/self/status > status; ls -l /proc/self/fd > fds; pwd > cwd; echo \"$VQ_HANDOFF_PROBE\" > env; "
        "cut -d' ' -f6 /proc/$$/stat > sid";
    vq::Result<pid_t> pid =
        vq::daemon::startProcess("/bin/sh", {"sh", "-c", script}, vq::daemon::buildProcAttr(65534, 65534));
    fs::current_path(cwd);
    ::close(low);
    ::close(high);
    ::unsetenv("VQ_HANDOFF_PROBE");
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_EQ(waitExit(*pid), 0);

    std::string status = readFile(dir.file("status"));
    EXPECT_EQ(statusField(status, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(status, "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(status, "Groups"), "");
    std::string fds = readFile(dir.file("fds"));
    EXPECT_NE(fds.find(" 2 -> "), std::string::npos) << fds;
    EXPECT_EQ(fds.find("leak-marker"), std::string::npos) << fds;
    EXPECT_EQ(readFile(dir.file("cwd")), fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(readFile(dir.file("env")), "kept\n");
    EXPECT_EQ(readFile(dir.file("sid")), std::to_string(::getsid(0)) + "\n");
}

TEST(StartProcess, FailuresBeforeTheNewImageAreStartErrors) {
    vq::Result<pid_t> missing = vq::daemon::startProcess("/nonexistent/velquarto", {"velquarto"},
                                                         vq::daemon::buildProcAttr(::getuid(), ::getgid()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "exec /nonexistent/velquarto: No such file or directory");

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    // An ordinary launcher cannot hand the child another group.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            vq::Result<pid_t> r = vq::daemon::startProcess("/bin/true", {"true"}, vq::daemon::buildProcAttr(65534, 0));
            std::fprintf(stderr, "%s\n", r ? "started" : r.error().text().c_str());
            std::_Exit(r ? 1 : 0);
        },
        testing::ExitedWithCode(0), "setgid 0: Operation not permitted");
}

}  // namespace
