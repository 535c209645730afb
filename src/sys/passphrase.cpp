// The pass-phrase prompt: the terminal path runs /bin/stty around the read, the plain path just reads.
#include "sys/passphrase.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/write.hpp"
#include "sys/spawn.hpp"

namespace vq::sys {
namespace {

constexpr size_t kReadBuffer = 4096;

// Everything up to and including the first line feed on standard input. Whatever the last read took
// beyond that line feed goes away with this call's buffer, so a second call starts afresh.
Status readLine(std::string& line) {
    std::array<char, kReadBuffer> buf;
    Status err;
    for (;;) {
        ssize_t n = ::read(0, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking pipe handed to us: wait for the person instead of failing.
                pollfd p{0, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            err = systemError("read standard input", errno);
            break;
        }
        if (n == 0) {
            err = Error("EOF");
            break;
        }
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        size_t lf = chunk.find('\n');
        line.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
        if (lf != std::string_view::npos) break;
    }
    wipe(buf.data(), buf.size());
    return err;
}

// A terminal left in non-blocking mode by someone else would make stty and the read fail spuriously.
void makeBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

Status waitFor(pid_t pid, const std::string& path) {
    Result<int> waited = waitChild(pid);
    if (!waited) return systemError("wait " + path, waited.error().sysError());
    return {};
}

// Starts the program as "stty <arg>" with an empty environment on this process's descriptors 0, 1
// and 2. A failing exec is reported back by the start, so a missing program is a start failure on
// every platform rather than a child that exits early.
Result<pid_t> startStty(const std::string& path, const char* arg) {
    Spawned child = spawnProcess({.path = path, .argv = {"stty", arg}, .environment = std::vector<std::string>{}});
    if (!child) return systemError("start " + path, child.failure.err);
    return child.pid;
}

// Reads the raw line; on a character device with echo switched off around the read.
Status readSecret(const std::string& sttyPath, std::string& raw) {
    struct stat st;
    // An unobtainable status (descriptor 0 closed) is treated like any non-terminal: the read reports it.
    if (::fstat(0, &st) != 0 || !S_ISCHR(st.st_mode)) return readLine(raw);

    for (int fd = 0; fd <= 2; ++fd) makeBlocking(fd);
    Result<pid_t> off = startStty(sttyPath, "-echo");
    if (!off) return off.error();
    if (Status w = waitFor(*off, sttyPath)) return w;
    Status err = readLine(raw);
    Result<pid_t> on = startStty(sttyPath, "echo");
    Status restored = on ? waitFor(*on, sttyPath) : on.status();
    return err ? err : restored;
}

}  // namespace

PasswordAnswer GetPasswordWith(std::string_view prompt, int writerFd, const std::string& sttyPath) {
    // The prompt's writer may be gone (a closed terminal); the answer is still worth reading.
    if (!prompt.empty()) (void)writeAll(writerFd, prompt);
    std::string raw;
    Status err = readSecret(sttyPath, raw);
    PasswordAnswer answer{std::string(trimSpace(raw)), err};
    wipe(raw);
    (void)writeAll(writerFd, "\n");
    return answer;
}

PasswordAnswer GetPassword(std::string_view prompt, int writerFd) {
    return GetPasswordWith(prompt, writerFd, "/bin/stty");
}

}  // namespace vq::sys
