// Runs one coroutine of the tunnel module to its end on a context of a few threads, from a test.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

namespace vqtest {

class Context {
public:
    Context() : work_(asio::make_work_guard(io)) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Context() {
        io.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs the coroutine made by `make` (given the strand's executor) on a strand of its own.
    template <class Make>
    auto await(Make make) {
        auto strand = asio::make_strand(io);
        return asio::co_spawn(strand, make(asio::any_io_executor(strand)), asio::use_future).get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace vqtest
