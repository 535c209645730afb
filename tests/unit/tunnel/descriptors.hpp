// A test process without a free descriptor, for the paths that must cope when none can be had.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace vqtest {

// While it lives, the process has no free descriptor: the soft limit drops to just above the highest
// one open and the holes below it are filled.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (int fd = 0; fd < static_cast<int>(saved_.rlim_cur); ++fd)
            if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    }
    ~NoFreeDescriptors() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

}  // namespace vqtest
