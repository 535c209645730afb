// File status and whole-file reading.
#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vq {

// Taking the code as a parameter captures errno before the string building here can change it.
Error systemError(std::string_view call, std::string_view path, int code) {
    return Error(std::string(call) + " " + std::string(path) + ": " + std::strerror(code), code);
}

Result<FileStatus> statFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
    return FileStatus{.directory = S_ISDIR(st.st_mode), .charDevice = S_ISCHR(st.st_mode)};
}

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return systemError("open", path, errno);
    std::string content;
    char buf[65536];
    while (true) {
        // Reads until end of file instead of trusting a reported size, so short reads and pipes
        // work too. An interrupted read is repeated.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved first, since close() may overwrite errno. What was read so far is discarded.
            int code = errno;
            ::close(fd);
            return systemError("read", path, code);
        }
    }
    ::close(fd);
    return content;
}

}  // namespace vq
