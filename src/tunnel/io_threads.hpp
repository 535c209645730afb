// The I/O threads of the tunnel process: an event loop each, so that everything of one connection
// runs on one thread, in order, without locks or strands.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <vector>

namespace vq {

class IoThreads {
public:
    explicit IoThreads(unsigned count);
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // The loop that takes the next connection (or tunnel), each loop in turn.
    asio::any_io_executor next();

    // Runs every loop on a thread of its own, for ever: the threads are detached, and the process
    // ends by _exit while they run.
    void start();

private:
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<unsigned> turn_{0};
};

}  // namespace vq
