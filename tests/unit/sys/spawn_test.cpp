// Starting child programs: their streams, environment and descriptors, and the steps a start fails at.
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

using vq::sys::ChildStream;
using vq::sys::SpawnRequest;
using vq::sys::SpawnStep;
using From = ChildStream::From;

std::string readAll(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs a shell script with its standard output on a pipe; gives what it wrote, or a failure text.
std::string outputOf(SpawnRequest request) {
    int out[2];
    if (!vq::sys::closeOnExecPipe(out)) return "no pipe";
    request.streams[1] = {From::descriptor, out[1]};
    vq::sys::Spawned child = vq::sys::spawnProcess(request);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    ::close(out[0]);
    if (!child) return "failed at step " + std::to_string(static_cast<int>(child.failure.step));
    vq::Result<int> raw = vq::sys::waitChild(child.pid);
    if (!raw || !WIFEXITED(*raw) || WEXITSTATUS(*raw) != 0) return "child failed: " + text;
    return text;
}

SpawnRequest script(std::string text) { return {.path = "/bin/sh", .argv = {"sh", "-c", std::move(text)}}; }

TEST(Spawn, ArgumentsEnvironmentAndStandardInput) {
    SpawnRequest given = script("echo \"$0 $1 [$A] [$HOME]\"; cat");
    given.argv.insert(given.argv.end(), {"zero", "one"});
    given.environment = std::vector<std::string>{"A=a b"};
    given.streams[0] = {From::nullDevice};
    EXPECT_EQ(outputOf(given), "zero one [a b] []\n");

    ::setenv("VQ_SPAWN_PROBE", "inherited", 1);
    EXPECT_EQ(outputOf(script("echo \"$VQ_SPAWN_PROBE\"")), "inherited\n");
    ::unsetenv("VQ_SPAWN_PROBE");
}

// A launcher's standard stream is passed on even when it is marked close-on-exec, and so is a
// descriptor that already is the stream it is given as. The launcher is a process of its own here, so
// that its standard output can be a pipe.
TEST(Spawn, StandardStreamsMarkedCloseOnExecStillReachTheChild) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        ::dup2(out[1], 1);
        ::fcntl(1, F_SETFD, FD_CLOEXEC);
        ::close(out[0]);
        ::close(out[1]);
        SpawnRequest asLauncher = script("echo launcher");
        SpawnRequest asDescriptor = script("echo descriptor");
        asDescriptor.streams[1] = {From::descriptor, 1};
        for (const SpawnRequest& request : {asLauncher, asDescriptor}) {
            vq::sys::Spawned child = vq::sys::spawnProcess(request);
            if (!child || !vq::sys::waitChild(child.pid)) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    EXPECT_EQ(readAll(out[0]), "launcher\ndescriptor\n");
    ::close(out[0]);
    int raw = 0;
    ASSERT_EQ(::waitpid(launcher, &raw, 0), launcher);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
}

TEST(Spawn, ClosingOthersLeavesOnlyTheStandardStreamsAndThosePassedOn) {
    // Inheritable descriptors below and above the start's own report pipe, and one marked close-on-exec
    // (the shell takes one digit).
    int low = ::open("/dev/null", O_RDONLY);
    int marked = ::fcntl(low, F_DUPFD_CLOEXEC, 8);
    int high = ::fcntl(low, F_DUPFD, 9);
    ASSERT_GE(low, 3);
    ASSERT_EQ(marked, 8);
    ASSERT_EQ(high, 9);
    const std::string lowText = std::to_string(low);
    const std::string probe =
        "for fd in " + lowText + " 8 9; do { true <&$fd; } 2>/dev/null && printf '%s ' $fd; done; true";
    struct Case {
        bool closeOthers;
        std::vector<int> passOn;
        std::string want;
    } cases[] = {
        {false, {}, lowText + " 9 "},
        {true, {}, ""},
        {true, {marked}, "8 "},
        {true, {high, low}, lowText + " 9 "},
    };
    for (const Case& c : cases) {
        SpawnRequest request = script(probe);
        request.closeOthers = c.closeOthers;
        request.passOn = c.passOn;
        EXPECT_EQ(outputOf(request), c.want) << "closeOthers " << c.closeOthers << ", passing " << c.passOn.size();
    }
    // Passing on is the child's affair: the launcher's own descriptor keeps its flag.
    EXPECT_EQ(::fcntl(marked, F_GETFD), FD_CLOEXEC);
    for (int fd : {low, marked, high}) ::close(fd);
}

TEST(Spawn, FailuresBeforeTheNewImageNameTheirStepAndLeaveNoChild) {
    struct Case {
        const char* name;
        SpawnRequest request;
        SpawnStep step;
        int err;
    } cases[] = {
        {"missing program", {.path = "/nonexistent/prog", .argv = {"prog"}}, SpawnStep::exec, ENOENT},
        {"a stream from a closed descriptor",
         {.path = "/bin/true", .argv = {"true"}, .streams = {{{}, {From::descriptor, 900}, {}}}},
         SpawnStep::streams,
         EBADF},
    };
    for (const Case& c : cases) {
        vq::sys::Spawned child = vq::sys::spawnProcess(c.request);
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.failure.step, c.step) << c.name;
        EXPECT_EQ(child.failure.err, c.err) << c.name;
        // The child that failed has been waited for: no child of this process is left.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.name;
        EXPECT_EQ(errno, ECHILD) << c.name;
    }
}

}  // namespace
