// The fork and exec of every child program, and the error pipe through which a child tells of a step
// that failed before its new image ran.
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/write.hpp"
#include "platform.h"

extern char** environ;

namespace vq::sys {
namespace {

// Everything the child needs, made before the fork: between fork and exec only async-signal-safe
// calls are made, so nothing there may allocate.
struct Prepared {
    std::vector<char*> argv;
    std::vector<char*> envp;
    int openMax = 0;        // the descriptors to close, where the system cannot close a range at once
    std::vector<int> kept;  // the report pipe and the descriptors passed on, in ascending order
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    // execve takes non-const pointers but never writes through them.
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// The report pipe is moved above the standard descriptors, so that setting up the child's streams
// can never overwrite it (a launcher started with a standard descriptor closed gets pipes there).
bool reportPipe(int fds[2]) {
    if (!closeOnExecPipe(fds)) return false;
    for (int i = 0; i < 2; ++i) {
        fds[i] = aboveStandardStreams(fds[i]);
        if (fds[i] < 0) {
            int err = errno;
            ::close(fds[1 - i]);
            errno = err;
            return false;
        }
    }
    return true;
}

void reapChild(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Descriptors duplicated from the launcher's go first: a source below 3 would otherwise be replaced
// by /dev/null before it is copied.
bool setUpStreams(const std::array<ChildStream, 3>& streams) {
    for (int fd = 0; fd < 3; ++fd) {
        const ChildStream& s = streams[fd];
        if (s.from != ChildStream::From::descriptor) continue;
        // dup2 onto itself would leave the close-on-exec flag as it is.
        if (s.fd == fd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(s.fd, fd) < 0) return false;
    }
    for (int fd = 0; fd < 3; ++fd) {
        const ChildStream& s = streams[fd];
        if (s.from == ChildStream::From::launcher) {
            // A closed stream stays closed: the child gets what the launcher has.
            ::fcntl(fd, F_SETFD, 0);
        } else if (s.from == ChildStream::From::nullDevice) {
            int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null < 0) return false;
            if (null != fd) {
                if (::dup2(null, fd) < 0) return false;
                ::close(null);
            }
        }
    }
    return true;
}

// Every descriptor above the standard three but the kept ones: the report pipe, which closes on exec
// by itself, and those passed on.
void closeOthers(const std::vector<int>& kept, int openMax) {
    int from = 3;
    for (int keep : kept) {
        for (int fd = from; fd < keep; ++fd) ::close(fd);
        from = keep + 1;
    }
#if VQ_HAVE_CLOSEFROM
    (void)openMax;
    ::closefrom(from);
#else
    for (int fd = from; fd < openMax; ++fd) ::close(fd);
#endif
}

SpawnFailure changeIds(const ChildIds& ids) {
    if (ids.clearGroups && ::setgroups(0, nullptr) != 0) return {SpawnStep::groups, errno};
    if (::setgid(ids.gid) != 0) return {SpawnStep::gid, errno};
    if (::setuid(ids.uid) != 0) return {SpawnStep::uid, errno};
    return {SpawnStep::exec, 0};
}

[[noreturn]] void becomeChild(const SpawnRequest& request, const Prepared& p, int reportFd) {
    SpawnFailure failure{SpawnStep::exec, 0};
    if (!setUpStreams(request.streams)) {
        failure = {SpawnStep::streams, errno};
    } else {
        if (request.closeOthers) closeOthers(p.kept, p.openMax);
        for (int fd : request.passOn)
            if (failure.err == 0 && ::fcntl(fd, F_SETFD, 0) != 0) failure = {SpawnStep::streams, errno};
        if (request.ids && failure.err == 0) failure = changeIds(*request.ids);
        if (failure.err == 0) {
            ::execve(request.path.c_str(), p.argv.data(), request.environment ? p.envp.data() : environ);
            failure = {SpawnStep::exec, errno};
        }
    }
    (void)writeAll(reportFd, {reinterpret_cast<const char*>(&failure), sizeof failure});
    ::_exit(127);
}

}  // namespace

int aboveStandardStreams(int fd) {
    if (fd >= 3) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
    } else if (int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3); moved >= 0) {
        ::close(fd);
        return moved;
    }
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

bool closeOnExecPipe(int fds[2]) {
#if VQ_HAVE_PIPE2
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

Spawned spawnProcess(const SpawnRequest& request) {
    Prepared p;
    p.argv = pointers(request.argv);
    if (request.environment) p.envp = pointers(*request.environment);
    long openMax = ::sysconf(_SC_OPEN_MAX);
    p.openMax = openMax > 0 && openMax < (1L << 20) ? static_cast<int>(openMax) : 1 << 20;

    int report[2];
    if (!reportPipe(report)) return {.failure = {SpawnStep::pipe, errno}};
    p.kept = request.passOn;
    p.kept.push_back(report[1]);
    std::sort(p.kept.begin(), p.kept.end());
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {.failure = {SpawnStep::fork, err}};
    }
    if (pid == 0) becomeChild(request, p, report[1]);

    ::close(report[1]);
    SpawnFailure failure{};
    ssize_t got;
    while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    int readErr = errno;
    ::close(report[0]);
    // Nothing arrives when the exec succeeded, since the pipe closed with it.
    if (got == 0) return {.pid = pid};
    if (got < 0) return {.failure = {SpawnStep::report, readErr}};
    // The child ended before its new image ran: it is waited for here, as it was never the program.
    reapChild(pid);
    if (got != static_cast<ssize_t>(sizeof failure)) return {.failure = {SpawnStep::lostReport, EIO}};
    return {.failure = failure};
}

Result<int> waitChild(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return systemError("wait", errno);
    }
    return raw;
}

}  // namespace vq::sys
