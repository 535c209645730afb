// The event loops' threads: a handler that throws leaves its loop running.
#include "tunnel/loops.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

TEST(Loops, AHandlerThatThrowsLeavesItsLoopRunning) {
    // Its threads are never joined, so the pool stays for the rest of the process.
    static vq::tunnel::LoopPool* const pool = new vq::tunnel::LoopPool(1);
    auto after = std::make_shared<std::promise<void>>();
    asio::post(pool->executor(0), [] { throw std::runtime_error("a handler's own failure"); });
    asio::post(pool->executor(0), [after] { after->set_value(); });
    pool->runDetached();
    EXPECT_EQ(after->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
