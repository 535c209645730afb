// What /proc tells about a running process: memory from smaps_rollup or status, CPU time from stat,
// descriptors from fd/.
#include "support/procinfo.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace vqtest {
namespace {

// Reads a process's state from its /proc entries afresh on each call, keeping nothing between
// calls. Memory and CPU time are parsed from text files, while the descriptor queries share one
// scan of fd/ that yields a set of numbers, from which come the counts, the socket wait and the
// lowest gap. An entry that cannot be opened gives an absent result rather than zero, so callers
// can tell "gone" from "none".
std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The number after "<field>:" in a "Name: value kB" file.
std::optional<long> field(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The colon keeps "Pss" from matching a longer name such as "Pss_Anon"; stol skips the
        // blanks before the number and stops at " kB".
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return std::nullopt;
}

}  // namespace

std::optional<long> memoryKb(pid_t pid) {
    if (std::optional<long> pss = field(procPath(pid, "smaps_rollup"), "Pss")) return pss;
    return field(procPath(pid, "status"), "VmRSS");
}

std::optional<std::chrono::milliseconds> cpuTime(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields counted here follow its ")".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // Eleven reads, so the next two values are fields 14 and 15, the user and system ticks.
    for (int i = 3; i < 14; ++i) fields >> skip;  // state ... cmajflt: fields 3 to 13
    long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Multiplied before dividing to keep fractions of a second: 250 ticks at 100 per second give
    // 2500 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

namespace {

// The numbers of the open descriptors whose link text starts with `kind` (all when it is empty).
std::optional<std::set<int>> descriptors(pid_t pid, std::string_view kind) {
    const std::string dirPath = procPath(pid, "fd");
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return std::nullopt;
    std::set<int> found;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char link[64];
        // readlink adds no terminator, hence the explicit length below; a cut-off link still shows
        // its prefix. An empty kind skips the call, and a descriptor closed since it was listed
        // gives -1 and is left out.
        ssize_t n = kind.empty() ? 0 : ::readlink((dirPath + "/" + e->d_name).c_str(), link, sizeof link);
        if (n >= 0 && std::string_view(link, static_cast<size_t>(n)).starts_with(kind))
            found.insert(std::stoi(e->d_name));
    }
    ::closedir(dir);
    return found;
}

std::optional<int> countDescriptors(pid_t pid, std::string_view kind) {
    std::optional<std::set<int>> found = descriptors(pid, kind);
    if (!found) return std::nullopt;
    return static_cast<int>(found->size());
}

}  // namespace

std::optional<int> openDescriptors(pid_t pid) { return countDescriptors(pid, ""); }

std::optional<int> openSockets(pid_t pid) { return countDescriptors(pid, "socket:"); }

bool socketsDropTo(pid_t pid, int sockets, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::optional<int> open = openSockets(pid);
        // Checked before the deadline, so even a zero bound gets one look; an unreadable count is
        // retried like one that is too high.
        if (open && *open <= sockets) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> lowestFreeDescriptor(pid_t pid) {
    std::optional<std::set<int>> open = descriptors(pid, "");
    if (!open) return std::nullopt;
    // Climbs from 0 to the first gap: {0, 1, 2, 4} gives 3.
    int free = 0;
    while (open->count(free)) ++free;
    return free;
}

std::string statusField(std::string_view status, std::string_view key) {
    // The newline ties the key to the start of a line, so "Pid" does not match inside "PPid:".
    const size_t at = status.find("\n" + std::string(key) + ":");
    if (at == std::string_view::npos) return "?";
    // The 2 covers the newline and the colon.
    const size_t start = status.find_first_not_of(" \t", at + key.size() + 2);
    if (start == std::string_view::npos) return "";
    return std::string(status.substr(start, status.find('\n', start) - start));
}

long raiseDescriptorLimit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Read back from the kernel, so the result holds even if raising the limit failed.
    return static_cast<long>(lim.rlim_cur);
}

}  // namespace vqtest
