// The one place where the program changes user and group: the start of the daemon copy, by fork and
// exec with an error pipe that reports failures the child meets before its new image runs.
#include "daemon/procattr.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vq {
namespace {

// What the child writes to the error pipe when a step fails; nothing arrives when exec succeeds,
// since the pipe closes on exec.
enum class Step : int { groups, gid, uid, exec };

struct ChildFailure {
    Step step;
    int err;
};

std::string describe(const ChildFailure& f, const std::string& path, const ProcAttr& attr) {
    std::string what;
    switch (f.step) {
        case Step::groups:
            what = "setgroups";
            break;
        case Step::gid:
            what = "setgid " + std::to_string(attr.gid);
            break;
        case Step::uid:
            what = "setuid " + std::to_string(attr.uid);
            break;
        case Step::exec:
            what = "exec " + path;
            break;
    }
    return what + ": " + std::strerror(f.err);
}

// Runs in the child between fork and exec, so only async-signal-safe calls are made.
[[noreturn]] void becomeChild(int errFd, const char* path, char* const* argv, const ProcAttr& attr) {
    // Descriptors beyond the standard three stay behind; the error pipe closes on exec by itself.
    for (int fd = 3; fd < errFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::closefrom(errFd >= 3 ? errFd + 1 : 3);

    ChildFailure failure{Step::exec, 0};
    if (attr.clearGroups && ::setgroups(0, nullptr) != 0) {
        failure = {Step::groups, errno};
    } else if (::setgid(attr.gid) != 0) {
        failure = {Step::gid, errno};
    } else if (::setuid(attr.uid) != 0) {
        failure = {Step::uid, errno};
    } else {
        ::execve(path, argv, environ);
        failure = {Step::exec, errno};
    }
    while (::write(errFd, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid) { return {uid, gid, ::geteuid() == 0}; }

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno), errno);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return Error(std::string("fork: ") + std::strerror(err), err);
    }
    if (pid == 0) becomeChild(pipeFds[1], path.c_str(), args.data(), attr);

    ::close(pipeFds[1]);
    ChildFailure failure{};
    ssize_t got;
    while ((got = ::read(pipeFds[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    int readErr = errno;
    ::close(pipeFds[0]);
    if (got == 0) return pid;
    if (got < 0) return Error(std::string("start ") + path + ": " + std::strerror(readErr), readErr);
    // The child ended before its new image ran: collect it, it is no daemon.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof failure)) return Error("start " + path + ": lost the child's report");
    return Error(describe(failure, path, attr), failure.err);
}

}  // namespace vq
