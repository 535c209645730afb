// Test support: spawning programs and collecting their output with a time bound.
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/peers.hpp"
#include "support/secrets.hpp"

// Starts programs with captured output, either to completion or in the background, and supplies
// the files, directories and ports they need. Both ways go through one fork-and-exec helper that
// returns the parent's pipe ends. The blocking way polls the pipes itself until they end or time
// runs out; the background way leaves them to a reader thread that appends to buffers guarded by a
// mutex and signals each change to waiting callers. Exit statuses share one encoding, and a reaped
// process is not signalled again.
extern char** environ;

namespace vqtest {
namespace {

// Follows the shell's convention: an exit code is returned as it is and a death by signal as 128
// plus its number, so SIGKILL (9) gives 137.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

struct Child {
    pid_t pid;
    int in, out, err;  // parent ends; in is -1 when stdin was not a pipe
};

// Strings and pointer arrays are built before the fork, so the child makes only plain system calls
// before execve. That matters when other threads of the test might hold the allocator's lock at
// that moment.
Child startChild(const Spawn& how) {
    int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
    if (how.input && ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    // `argv` and `envp` only point into these strings, so the strings must stay alive and
    // unchanged until the fork.
    std::vector<std::string> envStrings = how.env ? *how.env : isolatedEnv(std::filesystem::temp_directory_path());
    std::vector<char*> argv, envp;
    for (auto& a : how.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // execve does not search PATH, so this must be a path; findProgram() yields one for a bare
    // name.
    std::string file = how.file.empty() ? how.argv.at(0) : how.file;

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // A given descriptor wins over piped input, and with neither the program reads an
        // immediate end of file. The copies made by dup2 lose close-on-exec, while the original
        // pipe ends vanish at execve.
        int in = how.stdinFd >= 0 ? how.stdinFd : how.input ? inPipe[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Makes the given terminal the program's controlling one. Only a session leader can take
        // it, so setsid comes first.
        if (how.stdinFd >= 0) {
            ::setsid();
            ::ioctl(0, TIOCSCTTY, 0);
        }
        // 126 marks a failed chdir and 127 a failed execve. SIGPIPE is reset after this because
        // the parent ignores it, and an ignored signal stays ignored across execve.
        if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(file.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent has to drop the child's ends: while it held a write end, reading the output would
    // not reach end of file.
    if (how.input) ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    return {pid, how.input ? inPipe[1] : -1, outPipe[0], errPipe[0]};
}

}  // namespace

std::string binaryPath() { return VQ_BINARY; }

// The program sees these variables and nothing else of the test's environment, so the user's own
// home and settings stay out of the result.
std::vector<std::string> isolatedEnv(const std::string& root) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"HOME=" + root, "TMPDIR=" + root,
                                    std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    // A sanitizer build's settings reach the programs under test, so their reports are fatal too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

RunResult run(const Spawn& how) {
    ::signal(SIGPIPE, SIG_IGN);
    Child c = startChild(how);
    RunResult r;
    size_t written = 0;
    const std::string input = how.input.value_or("");
    // With empty input the pipe is closed right away, so the program reads end of file at once.
    if (c.in >= 0 && input.empty()) {
        ::close(c.in);
        c.in = -1;
    }
    // A blocking write larger than the pipe's room could hang against a program that is itself
    // blocked on output nobody is reading.
    if (c.in >= 0) ::fcntl(c.in, F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + how.timeout;
    // The loop ends when both outputs have closed, not when the process exits. Input the program
    // has not taken by then is dropped.
    while (c.out >= 0 || c.err >= 0) {
        std::vector<pollfd> fds;
        if (c.out >= 0) fds.push_back({c.out, POLLIN, 0});
        if (c.err >= 0) fds.push_back({c.err, POLLIN, 0});
        if (c.in >= 0) fds.push_back({c.in, POLLOUT, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // SIGKILL goes to the started process alone. Output read so far is kept, and the
            // waitpid below returns soon because the signal cannot be caught.
            r.timedOut = true;
            ::kill(c.pid, SIGKILL);
            break;
        }
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == c.in) {
                ssize_t w = ::write(c.in, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A write fails when the program has closed its stdin. With SIGPIPE ignored that
                // is an error code, and the rest of the input is given up.
                if (w < 0 || written == input.size()) {
                    ::close(c.in);
                    c.in = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = ::read(p.fd, buf, sizeof buf);
            if (got > 0) {
                (p.fd == c.out ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else {
                ::close(p.fd);
                (p.fd == c.out ? c.out : c.err) = -1;
            }
        }
    }
    for (int fd : {c.in, c.out, c.err})
        if (fd >= 0) ::close(fd);
    int raw = 0;
    if (r.timedOut) {
        ::waitpid(c.pid, &raw, 0);
    } else {
        // The pipes may close before the process ends (a daemon copy keeps them open instead).
        while (::waitpid(c.pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    r.status = decodeStatus(raw);
    // Where runsTheProgram() says yes, both captured outputs go through expectNoSecrets();
    // Background does the same in its destructor.
    if (runsTheProgram(how.argv, how.file)) expectNoSecrets(how.argv, r.out, r.err);
    return r;
}

Background::Background(const Spawn& how) {
    ::signal(SIGPIPE, SIG_IGN);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stopRead_ = stop[0];
    stopWrite_ = stop[1];
    Child c = startChild(how);
    if (c.in >= 0) {
        std::string input = how.input.value_or("");
        if (!input.empty() && ::write(c.in, input.data(), input.size()) < 0) {
        }
        ::close(c.in);
    }
    pid_ = c.pid;
    if (runsTheProgram(how.argv, how.file)) argv_ = how.argv;
    outFd_ = c.out;
    errFd_ = c.err;
    reader_ = std::thread([this] { readOutput(); });
}

void Background::readOutput() {
    for (;;) {
        pollfd p[3];
        nfds_t n = 0;
        {
            std::lock_guard lock(mu_);
            for (int fd : {outFd_, errFd_})
                if (fd >= 0) p[n++] = {fd, POLLIN, 0};
        }
        if (n == 0) break;
        p[n] = {stopRead_, POLLIN, 0};
        if (::poll(p, n + 1, -1) < 0 && errno != EINTR) break;
        if (p[n].revents) break;
        for (nfds_t k = 0; k < n; ++k) {
            if (!p[k].revents) continue;
            // Reading under the lock lets drain() tell "nothing left in the pipes" from "read
            // but not yet appended".
            std::lock_guard lock(mu_);
            char buf[65536];
            ssize_t got = ::read(p[k].fd, buf, sizeof buf);
            bool isOut = p[k].fd == outFd_;
            if (got > 0) {
                (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
            } else {
                ::close(p[k].fd);
                (isOut ? outFd_ : errFd_) = -1;
            }
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

// After the exit everything the process wrote is in the pipes; wait until the reader has taken it
// (a descendant may keep the pipes open, so end of file cannot be the sign).
void Background::drain() {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mu_);
            int pending = 0;
            for (int fd : {outFd_, errFd_}) {
                int n = 0;
                // FIONREAD gives the bytes still unread in the pipe. Since the reader appends
                // under the same lock, zero for both means everything written is in the buffers.
                if (fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0) pending += n;
            }
            if (pending == 0) return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

Background::~Background() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int raw;
        ::waitpid(pid_, &raw, 0);
        drain();
    }
    if (::write(stopWrite_, "", 1) < 0) {
    }
    reader_.join();
    for (int fd : {outFd_, errFd_, stopRead_, stopWrite_})
        if (fd >= 0) ::close(fd);
    if (!argv_.empty()) expectNoSecrets(argv_, out_, err_);
}

int countOf(std::string_view text, std::string_view needle) {
    int n = 0;
    // Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2, giving 2. The needle
    // must not be empty, because the search advances by its length.
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

bool Background::waitFor(const std::string& which, std::string_view needle, int times,
                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Counts from the start of the output, so text that came before the call is included. A caller
    // waiting for one more occurrence has to ask for the total.
    auto enough = [&] { return countOf(which == "out" ? out_ : err_, needle) >= times; };
    // The wait also ends when the output closes; the second test separates that from success. The
    // limit grows with kSlowBuildFactor.
    return cv_.wait_for(lock, timeout * kSlowBuildFactor, [&] { return enough() || closed_; }) && enough();
}

bool Background::waitErr(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitFor("err", needle, 1, timeout);
}
bool Background::waitErrTimes(std::string_view needle, int times, std::chrono::milliseconds timeout) {
    return waitFor("err", needle, times, timeout);
}
bool Background::waitOut(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitFor("out", needle, 1, timeout);
}
bool Background::waitOutTimes(std::string_view needle, int times, std::chrono::milliseconds timeout) {
    return waitFor("out", needle, times, timeout);
}

// Concerns the pipes, not the process: a descendant can hold them open after the exit. The timeout
// is used unscaled.
bool Background::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

std::string Background::out() {
    // Returns a copy, because the reader may append to the buffer as soon as the lock is released.
    std::lock_guard lock(mu_);
    return out_;
}
std::string Background::err() {
    std::lock_guard lock(mu_);
    return err_;
}

void Background::reap(int raw) { status_ = decodeStatus(raw); }

std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so its status is kept and later calls return it.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int raw = 0;
        pid_t got = ::waitpid(pid_, &raw, WNOHANG);
        if (got == pid_) {
            reap(raw);
            // Draining before the return means out() and err() are complete for a caller that saw
            // the exit, within drain()'s time limit.
            drain();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// A zero timeout still checks once. If the process has ended, this call reaps it and stores the
// status.
bool Background::running() { return !wait(0ms).has_value(); }

int Background::stop(int signal, std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    ::kill(pid_, signal);
    // Gives the program's own status if it ends in time: 143 for one that dies of SIGTERM (15).
    // The -1 below says it had to be killed, although `status_` may then hold 137.
    if (auto s = wait(timeout)) return *s;
    ::kill(pid_, SIGKILL);
    wait(5s);
    return -1;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vqtest-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so it needs a writable buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    // The name may contain directories, which are created as needed. An existing file is
    // overwritten.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p.string();
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string fixture(std::string_view name) {
    std::string text = readFile(std::string(VQ_FIXTURES) + "/" + std::string(name));
    // Fixtures spell the escape byte as a backslash and an "e"; each pair becomes the single byte
    // 0x1b. The search resumes one past it, as the text is now a character shorter.
    for (size_t at = text.find("\\e"); at != std::string::npos; at = text.find("\\e", at + 1)) {
        text.replace(at, 2, "\x1b");
    }
    return text;
}

std::string findProgram(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

namespace {

// Tells whether a listener could take the port on loopback now.
bool bindable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Without this, a port with connections left in TIME_WAIT would count as taken. The probe
    // binds without listening and closes, leaving the port to the caller.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopbackAddress(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// The port locks of this process: a file per port in a directory shared by the test processes, held
// with flock. They are removed when the process ends; a lock is removed only while held, and a
// process that gets a lock checks that its file still has the name, so that it cannot hold a lock
// on a file removed after it opened it while another holds the file now under that name.
class PortLocks {
public:
    PortLocks() : dir_((std::filesystem::temp_directory_path() / "vqtest-ports").string()) {}
    ~PortLocks();
    // Takes the lock of the port; false when another process holds it.
    bool take(int port);

private:
    std::string dir_;
    pid_t owner_ = ::getpid();  // a forked child that ends does not take its parent's locks along
    std::vector<std::pair<std::string, int>> held_;
};

bool PortLocks::take(int port) {
    const std::string path = dir_ + "/" + std::to_string(port);
    int lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 && errno == ENOENT) {
        // The last process to end removed the directory.
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    if (lock < 0) return false;
    struct stat opened, named;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && ::fstat(lock, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        held_.emplace_back(path, lock);
        return true;
    }
    ::close(lock);
    return false;
}

PortLocks::~PortLocks() {
    if (::getpid() != owner_) return;
    for (const auto& [path, lock] : held_) {
        ::unlink(path.c_str());
        ::close(lock);
    }
    ::rmdir(dir_.c_str());  // fails while other processes hold ports
}

}  // namespace

int freePort() {
    // Ports come from below the kernel's ephemeral range, so no connecting socket or port-0 listener of
    // another test takes one between this check and the daemon's bind. Test processes run side by side:
    // each holds a lock on every port it handed out until it ends, and the others pass those by.
    constexpr int kFirst = 20000, kCount = 12000;
    static PortLocks locks;
    static std::mutex turn;
    static int next = static_cast<int>(::getpid() * 7919 % kCount);
    std::lock_guard<std::mutex> hold(turn);
    for (int tries = 0; tries < kCount; ++tries) {
        const int port = kFirst + next++ % kCount;
        // A port that another program has bound stays locked as well, and is passed by.
        if (locks.take(port) && bindable(port)) return port;
    }
    throw std::runtime_error("no free port for a test");
}

}  // namespace vqtest
