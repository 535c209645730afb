// The hand-off file: created exclusively under a random name, written, given its mode and owner, and
// removed by the daemon copy only when it lies in the temporary directory.
#include "daemon/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "base/write.hpp"
#include "json/writer.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/random.hpp"

namespace vq::daemon {
namespace {

constexpr int kCreateTries = 10000;

std::string tempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

// The test is on the text alone, both sides cleaned first, so that "<tmp>/../etc/x" does not pass it;
// it holds for a relative TMPDIR as well, which the launcher and its copy resolve from the same
// working directory. A relative path is never below an absolute directory, whatever the working
// directory is.
bool belowTempDirectory(const std::string& cleaned) {
    std::string dir = sys::cleanPath(tempDirectory());
    // "." cleans away from the names made in it: every relative path that does not climb out is inside.
    if (dir == ".")
        return !startsWith(cleaned, "/") && cleaned != "." && cleaned != ".." && !startsWith(cleaned, "../");
    return startsWith(cleaned, std::string(trimRightChars(dir, "/")) + "/");
}

// A removal that failed because there is no file by that name, or because the name is a directory
// (EISDIR on Linux, EPERM on the BSDs), had nothing to remove.
bool nothingToRemove(const std::string& path, int code) {
    if (code == ENOENT || code == ENOTDIR) return true;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> encodeHandoff(const model::Config& config) { return json::indentJson(encodeJson(config), "", " "); }

std::vector<std::string> daemonArguments(const std::string& executable, const std::string& file,
                                         const std::vector<std::string>& sharedSwitches) {
    std::vector<std::string> args = {executable, "--daemon", "--config", file};
    args.insert(args.end(), sharedSwitches.begin(), sharedSwitches.end());
    return args;
}

TempFile CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid, std::string_view prefix) {
    std::string dir = tempDirectory();
    if (!endsWith(dir, "/")) dir += "/";

    std::string name;
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        Result<uint32_t> number = sys::randomUint32();
        if (!number) return {"", number.error()};
        name = dir + std::string(prefix) + std::to_string(*number);
        fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EEXIST || tries + 1 >= kCreateTries) return {"", systemError("open " + name, errno)};
    }

    // Mode and owner are set through the descriptor, so a name swapped in the directory meanwhile
    // can never redirect them to another file.
    Status written;
    if (int code = writeAll(fd, data)) written = systemError("write " + name, code);
    Status moded, owned;
    if (!written && ::fchmod(fd, mode) != 0) moded = systemError("chmod " + name, errno);
    if (!written && !moded && ::fchown(fd, uid, gid) != 0) owned = systemError("chown " + name, errno);
    Status closed;
    if (::close(fd) != 0) closed = systemError("close " + name, errno);

    for (const Status* failure : {&written, &closed, &moded, &owned})
        if (*failure) return {name, *failure};
    return {name, {}};
}

Status DeleteTempFiles(std::string_view path) {
    std::string cleaned = sys::cleanPath(path);
    if (!belowTempDirectory(cleaned)) return {};
    if (::unlink(cleaned.c_str()) == 0) return {};
    int code = errno;
    if (nothingToRemove(cleaned, code)) return {};
    return systemError("remove " + cleaned, code);
}

}  // namespace vq::daemon
