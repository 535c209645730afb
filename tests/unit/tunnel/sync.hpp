// Runs one coroutine of the tunnel module to its end on a context of a few threads, from a test.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <future>
#include <memory>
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

    // Starts the coroutine made by `make` (given the strand's executor) on a strand of its own; the future
    // holds its result. A coroutine lambda keeps its captures in the lambda, not in its frame, so a `make`
    // that is one must outlive the coroutine (await keeps it). The result is handed over through a promise
    // of ours rather than Asio's use_future, whose completion runs on a thread of Asio's own: that one could
    // destroy what is left of a moved result (such as an acceptor bound to the strand) after this context
    // is gone.
    template <class Make>
    auto start(Make&& make) {
        auto strand = asio::make_strand(io);
        using Value = typename decltype(make(asio::any_io_executor(strand)))::value_type;
        auto done = std::make_shared<std::promise<Value>>();
        std::future<Value> result = done->get_future();
        asio::co_spawn(
            strand,
            [](asio::awaitable<Value> work, std::shared_ptr<std::promise<Value>> done) -> asio::awaitable<void> {
                done->set_value(co_await std::move(work));
            }(make(asio::any_io_executor(strand)), done),
            asio::detached);
        return result;
    }

    // Runs the coroutine made by `make` to its end and returns its result.
    template <class Make>
    auto await(Make make) {
        return start(make).get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace vqtest
