// Pipes for the splice(2) relay, pooled per I/O thread.
#include "tunnel/pipes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

namespace vq::tunnel {
namespace {

// A new pipe's capacity where the platform does not say otherwise (POSIX guarantees at least 4 KiB
// of atomic writes; common systems give 16 pages), and what a busy one grows to.
constexpr size_t kDefaultPipeBytes = 64 * 1024;
constexpr size_t kLargePipeBytes = 256 * 1024;

}  // namespace

void closePipe(Pipe& p) {
    ::close(p.readEnd);
    ::close(p.writeEnd);
    p = {};
}

PipePool::~PipePool() {
    for (Pipe& p : free_) closePipe(p);
}

Pipe PipePool::take() {
    if (!free_.empty()) {
        Pipe p = free_.back();
        free_.pop_back();
        return p;
    }
    int fds[2];
#if VQ_HAVE_PIPE2
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
#else
    if (::pipe(fds) != 0) return {};
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
#endif
    return {fds[0], fds[1], kDefaultPipeBytes, true};
}

void growPipe(Pipe& p) {
    if (!p.mayGrow) return;
    p.mayGrow = false;
#ifdef F_SETPIPE_SZ
    int size = ::fcntl(p.writeEnd, F_SETPIPE_SZ, static_cast<int>(kLargePipeBytes));
    if (size > 0) p.capacity = static_cast<size_t>(size);
#else
    (void)p;
#endif
}

void PipePool::giveBack(Pipe& p) {
    if (free_.size() < kKeep) {
        free_.push_back(p);
        p = {};
    } else {
        closePipe(p);
    }
}

PipePool& threadPipes() {
    thread_local PipePool pool;
    return pool;
}

}  // namespace vq::tunnel
