// Running a helper command and capturing its standard output.
#include "sys/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/paths.hpp"
#include "sys/spawn.hpp"

namespace vq::sys {
namespace {

// An empty Status stands for success; an exit with code 3 gives "exit status 3".
Status exitError(int raw) {
    if (WIFEXITED(raw)) {
        if (WEXITSTATUS(raw) == 0) return {};
        return Error("exit status " + std::to_string(WEXITSTATUS(raw)));
    }
    if (WIFSIGNALED(raw)) return Error(std::string("signal: ") + ::strsignal(WTERMSIG(raw)));
    return Error("unexpected wait status " + std::to_string(raw));
}

}  // namespace

Captured runCapture(const std::string& program, const std::vector<std::string>& args) {
    Captured result;
    Result<std::string> path = lookPath(program);
    if (!path) {
        result.notFound = path.error().sysError() == ENOENT;
        result.error = path.error();
        return result;
    }

    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (!closeOnExecPipe(out)) {
        result.error = systemError("fork/exec " + *path, errno);
        return result;
    }
    using From = ChildStream::From;
    Spawned child = spawnProcess({.path = *path,
                                  .argv = std::move(argv),
                                  .streams = {{{From::nullDevice}, {From::descriptor, out[1]}, {From::nullDevice}}}});
    ::close(out[1]);
    if (!child) {
        ::close(out[0]);
        result.error = systemError("fork/exec " + *path, child.failure.err);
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
    Result<int> raw = waitChild(child.pid);
    if (!raw) {
        result.error = raw.error();
        return result;
    }
    result.error = exitError(*raw);
    return result;
}

}  // namespace vq::sys
