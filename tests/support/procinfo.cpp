// What /proc tells about a running process: memory from smaps_rollup or status, CPU time from stat,
// descriptors from fd/.
#include "support/procinfo.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vqtest {
namespace {

std::string procPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The number after "<field>:" in a "Name: value kB" file.
std::optional<long> field(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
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
    for (int i = 3; i < 14; ++i) fields >> skip;  // state ... cmajflt: fields 3 to 13
    long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

std::optional<int> openDescriptors(pid_t pid) {
    DIR* dir = ::opendir(procPath(pid, "fd").c_str());
    if (!dir) return std::nullopt;
    int count = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

long raiseDescriptorLimit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return static_cast<long>(lim.rlim_cur);
}

}  // namespace vqtest
