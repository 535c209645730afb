// Test support: run the built binary (or any program) with argv, environment, cwd and stdin, and
// capture what it writes, with a time bound; keep a long-running daemon and read its output live.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vqtest {

using namespace std::chrono_literals;

// Sanitizer builds run several times slower, the more so with many tests at once; the bounds on
// waiting for a program's output or listeners stretch by this factor there. Bounds only matter
// when something is wrong, so a passing run is no slower for it.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowBuildFactor = 4;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowBuildFactor = 2;
#else
inline constexpr int kSlowBuildFactor = 1;
#endif

// Path of the velquarto executable under test.
std::string binaryPath();

struct Spawn {
    std::vector<std::string> argv;                // argv[0] is also the file run unless `file` is set
    std::string file;                             // program to execute; empty: argv[0]
    std::optional<std::vector<std::string>> env;  // absent: a small default environment (HOME, PATH, TMPDIR)
    std::string cwd;                              // empty: the test's working directory
    std::optional<std::string> input;             // absent: stdin is /dev/null
    int stdinFd = -1;                             // when >= 0, used as stdin instead (for pseudo-terminals)
    std::chrono::milliseconds timeout = 20s;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
    bool timedOut = false;
};

// The default environment of a spawned program: HOME and TMPDIR inside `root`, PATH from the test.
std::vector<std::string> isolatedEnv(const std::string& root);

// Runs the program to its end. When it is the program under test, what it wrote is checked for the
// tests' secrets (support/secrets.hpp).
RunResult run(const Spawn& how);

// A program kept running in the background; its stdout and stderr are collected as they come. When it
// is the program under test, what it wrote is checked for the tests' secrets at the end.
class Background {
public:
    explicit Background(const Spawn& how);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until stderr (or stdout) holds the needle; false on timeout or exit without it.
    bool waitErr(std::string_view needle, std::chrono::milliseconds timeout = 10s);
    bool waitOut(std::string_view needle, std::chrono::milliseconds timeout = 10s);
    // Waits until stderr (stdout) holds the needle at least `times` times.
    bool waitErrTimes(std::string_view needle, int times, std::chrono::milliseconds timeout = 10s);
    bool waitOutTimes(std::string_view needle, int times, std::chrono::milliseconds timeout = 10s);
    std::string out();
    std::string err();
    // Waits until both streams are closed: the program and every descendant that shares them have
    // ended or let go of them. False on timeout.
    bool waitClosed(std::chrono::milliseconds timeout = 10s);
    // Sends the signal and waits for the exit; returns the status as RunResult does (-1 on timeout,
    // after which the process is killed).
    int stop(int signal, std::chrono::milliseconds timeout = 10s);
    // Waits for the exit without sending anything; out() and err() then hold all the program wrote.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

private:
    bool waitFor(const std::string& which, std::string_view needle, int times, std::chrono::milliseconds timeout);
    void reap(int rawStatus);
    void drain();
    // The reader thread: collects both streams until they close or the stop pipe holds a byte.
    void readOutput();

    pid_t pid_ = -1;
    std::vector<std::string> argv_;  // kept for the check for secrets; empty when another program runs
    int outFd_ = -1, errFd_ = -1;
    // A descendant may hold the output pipes open for ever: a byte in this pipe ends the reader instead.
    int stopRead_ = -1, stopWrite_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool closed_ = false;
    std::optional<int> status_;
};

// A private directory removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes a file below the directory (creating parent directories) and returns its path.
    std::string write(std::string_view name, std::string_view content) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);

// How often the needle occurs in the text, counting occurrences that do not overlap.
int countOf(std::string_view text, std::string_view needle);
// The text of tests/fixtures/<name>, with every \e written there turned into the escape character.
std::string fixture(std::string_view name);

// The path of a program found in PATH (as a shell would find it), or empty.
std::string findProgram(std::string_view name);

// A TCP port on 127.0.0.1 that is free and that no other test process is handed while this one runs.
int freePort();
// The same below 1024, where only the superuser may listen.
int freePrivilegedPort();

}  // namespace vqtest
