// The tunnel process's event loops.
#include "tunnel/loops.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace vq::tunnel {

LoopPool::LoopPool(size_t loops) {
    for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) {
        loops_.push_back(std::make_unique<Loop>());
#if VQ_HAVE_EPOLL_EXCLUSIVE
        acceptSets_.push_back(&loops_.back()->accepts);
#endif
    }
#if VQ_HAVE_EPOLL_EXCLUSIVE
    // Shared listeners need a set on every loop.
    if (!std::all_of(acceptSets_.begin(), acceptSets_.end(), [](AcceptSet* s) { return s->usable(); }))
        acceptSets_.clear();
#endif
}

namespace {

// A handler that throws loses its own work only (relays and connection tasks catch what their own steps
// throw, so this is the last guard): the loop goes on with everything else on it, as run() allows once an
// exception has left it.
void* runOn(void* context) {
    for (;;) {
        try {
            static_cast<asio::io_context*>(context)->run();
            return nullptr;
        } catch (...) {
        }
    }
}

// A loop runs handlers and library calls, never deep recursion (coroutine frames live on the heap), and
// 256 KiB is what OpenBSD gives a thread anyway. The usual 8 MiB would reserve a 32-bit process's
// address space by the tens of megabytes.
constexpr size_t kLoopStackBytes = 256 * 1024;

}  // namespace

void LoopPool::runDetached() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kLoopStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (auto& loop : loops_) {
        pthread_t thread;
        if (int failed = pthread_create(&thread, &attr, runOn, &loop->context)) {
            pthread_attr_destroy(&attr);
            throw std::system_error(failed, std::generic_category(), "cannot start an event loop");
        }
    }
    pthread_attr_destroy(&attr);
}

}  // namespace vq::tunnel
