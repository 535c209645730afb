// The control socket's path and its private directory.
#include "daemon/control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/paths.hpp"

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

}  // namespace vq::daemon
