// Freed memory given back to the system once a load has gone.
#include "tunnel/memory_return.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "sys/memory.hpp"

namespace vq::tunnel {
namespace {

// Giving memory back walks every arena and makes the next load fault its pages in again, so it waits
// for a quiet second rather than following each connection that ends.
constexpr std::chrono::seconds kLook{1};

struct Traffic {
    uint32_t started = 0;
    int open = 0;
    bool operator==(const Traffic&) const = default;
};

Traffic trafficOf(const ListenerSet& listeners) {
    return {listeners.startedConnections.load(std::memory_order_relaxed),
            listeners.openConnections.load(std::memory_order_relaxed)};
}

asio::awaitable<void> watch(const ListenerSet& listeners) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Traffic seen = trafficOf(listeners), given = seen;
    for (;;) {
        timer.expires_after(kLook);
        co_await timer.async_wait(asio::use_awaitable);
        const Traffic now = trafficOf(listeners);
        if (now == seen && now != given) {
            sys::giveFreedMemoryBack();
            given = now;
        }
        seen = now;
    }
}

}  // namespace

void giveMemoryBackAfterLoad(asio::any_io_executor ex, const ListenerSet& listeners) {
    if (sys::allocatorKeepsFreedMemory()) asio::co_spawn(ex, watch(listeners), asio::detached);
}

}  // namespace vq::tunnel
