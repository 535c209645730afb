// The tunnel process's event loops: one single-threaded loop per thread. A connection is handed to one loop and all its
// work runs there, so it never waits for a lock or wakes another thread to go on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform.h"
#include "tunnel/shared_accept.hpp"

namespace vq::tunnel {

class LoopPool {
public:
    explicit LoopPool(size_t loops);
    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    size_t size() const { return loops_.size(); }
    // The loops in turn; safe from any thread.
    size_t nextLoop() { return turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }
    asio::any_io_executor executor(size_t loop) { return loops_[loop]->context.get_executor(); }

#if VQ_HAVE_EPOLL_EXCLUSIVE
    // Every loop's set of shared listeners, by loop; none when any of them could not be made.
    const std::vector<AcceptSet*>& acceptSets() const { return acceptSets_; }
#endif

    // Starts one thread per loop. The threads are never joined: the pool must outlive the process's work.
    void runDetached();

private:
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        // A timer makes the loop's reactor (its epoll and wake-up descriptors) now, while descriptors are
        // plentiful: made on a connection's first wait it could fail, and with it the whole process.
        asio::steady_timer reactorNow{context};
#if VQ_HAVE_EPOLL_EXCLUSIVE
        AcceptSet accepts{context};
#endif
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<size_t> turn_{0};
#if VQ_HAVE_EPOLL_EXCLUSIVE
    std::vector<AcceptSet*> acceptSets_;
#endif
};

}  // namespace vq::tunnel
