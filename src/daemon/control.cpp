// The control socket's path and its private directory.
#include "daemon/control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/paths.hpp"
#include "sys/spawn.hpp"

namespace vq::daemon {
namespace {

// FNV-1a: a stable name for a path, not a secret.
uint64_t hashOf(std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

Status makeDirectory(const std::string& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return std::nullopt;
    return systemError("mkdir " + dir, errno);
}

}  // namespace

Result<std::string> controlPath(std::string_view configPath, uint32_t uid) {
    Result<std::string> absolute = sys::absolutePath(configPath);
    if (!absolute) return absolute.error();
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.sock", static_cast<unsigned long long>(hashOf(*absolute)));
    return std::string(kControlBase) + "/" + std::to_string(uid) + "/" + name;
}

Status prepareControlDirectory(const std::string& socketPath, uint32_t uid, uint32_t gid) {
    if (Status failed = makeDirectory(std::string(kControlBase), 0755)) return failed;
    const std::string dir = sys::dirName(socketPath);
    if (Status failed = makeDirectory(dir, 0700)) return failed;
    // Set through a descriptor that refuses a symbolic link, so that a link put in its place can never
    // hand another directory to the user.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return systemError("open " + dir, errno);
    // The mode first: once the directory is the user's, changing it would take a privilege more.
    Status failed;
    if (::fchmod(fd, 0700) != 0)
        failed = systemError("chmod " + dir, errno);
    else if (::fchown(fd, uid, gid) != 0)
        failed = systemError("chown " + dir, errno);
    ::close(fd);
    return failed;
}

Result<StartSignal> openStartSignal() {
    int fds[2];
    if (!sys::closeOnExecPipe(fds)) return systemError("pipe", errno);
    return StartSignal{fds[0], fds[1]};
}

void awaitStart(const StartSignal& signal, std::chrono::milliseconds bound) {
    ::close(signal.write);
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{signal.read, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // The copy writes nothing: readable means its end has closed.
        break;
    }
    ::close(signal.read);
}

}  // namespace vq::daemon
