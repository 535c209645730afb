// Running a helper command and capturing its standard output.
#include "sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.h"
#include "sys/paths.hpp"

extern char** environ;

namespace vq {
namespace {

Error startError(const std::string& path, int code) {
    return Error("fork/exec " + path + ": " + std::strerror(code), code);
}

Status exitError(int raw) {
    if (WIFEXITED(raw)) {
        if (WEXITSTATUS(raw) == 0) return {};
        return Error("exit status " + std::to_string(WEXITSTATUS(raw)));
    }
    if (WIFSIGNALED(raw)) return Error(std::string("signal: ") + ::strsignal(WTERMSIG(raw)));
    return Error("unexpected wait status " + std::to_string(raw));
}

}  // namespace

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

Captured runCapture(const std::string& program, const std::vector<std::string>& args) {
    Captured result;
    Result<std::string> path = lookPath(program);
    if (!path) {
        result.notFound = path.error().sysError() == ENOENT;
        result.error = path.error();
        return result;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out[2];
    if (!closeOnExecPipe(out)) {
        result.error = startError(*path, errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        result.error = startError(*path, spawned);
        return result;
    }

    char buf[4096];
    while (true) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0)
            result.output.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(out[0]);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            result.error = Error(std::string("wait: ") + std::strerror(errno), errno);
            return result;
        }
    }
    result.error = exitError(raw);
    return result;
}

}  // namespace vq
