// Test program: takes a port through the test support as a test does, lets a forked child of its own
// end through exit(), and prints the port and how many files its temporary directory then holds.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"

int main() {
    const int port = vqtest::freePort();
    const pid_t child = ::fork();
    if (child == 0) std::exit(0);
    if (child < 0 || ::waitpid(child, nullptr, 0) != child) return 1;
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::temp_directory_path()))
        files += entry.is_regular_file();
    std::printf("port %d, %d file\n", port, files);
    return 0;
}
