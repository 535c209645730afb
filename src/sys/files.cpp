// File status and whole-file reading.
#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace vq::sys {

Result<FileStatus> statFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return systemError("stat " + path, errno);
    return FileStatus{.directory = S_ISDIR(st.st_mode), .charDevice = S_ISCHR(st.st_mode)};
}

namespace {

// Reads what is left of the descriptor, at most kMaxFileSize bytes in all; the errno of a failure.
int readAll(int fd, std::string& content) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<uintmax_t>(st.st_size) > kMaxFileSize) return EFBIG;
        content.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (content.size() + static_cast<size_t>(n) > kMaxFileSize) return EFBIG;
        content.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open " + path, errno);
    std::string content;
    int code = 0;
    try {
        code = readAll(fd, content);
    } catch (const std::bad_alloc&) {
        code = ENOMEM;
    }
    ::close(fd);
    if (code != 0) return systemError("read " + path, code);
    return content;
}

}  // namespace vq::sys
