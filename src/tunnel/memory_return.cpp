// Freed memory given back to the system once a load has gone.
#include "tunnel/memory_return.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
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
    // Sequentially consistent, as the wake's handshake with the counting needs.
    return {listeners.startedConnections.load(), listeners.openConnections.load()};
}

// Once nothing has changed since memory was last given back, it sleeps until a connection starts or
// ends: a daemon at rest is never woken.
asio::awaitable<void> watch(ListenerSet& listeners) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    Traffic seen = trafficOf(listeners), given = seen;
    for (;;) {
        if (seen == given) {
            timer.expires_at(asio::steady_timer::time_point::max());
            listeners.wakeOnChange([ex, &timer] { asio::post(ex, [&timer] { timer.cancel(); }); });
            if (trafficOf(listeners) == given) {
                std::error_code woken;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            }
        }
        timer.expires_after(kLook);
        std::error_code early;  // a wake that came after its change had been seen already
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, early));
        const Traffic now = trafficOf(listeners);
        if (now == seen && now != given) {
            sys::giveFreedMemoryBack();
            given = now;
        }
        seen = now;
    }
}

}  // namespace

void giveMemoryBackAfterLoad(asio::any_io_executor ex, ListenerSet& listeners) {
    if (sys::allocatorKeepsFreedMemory()) asio::co_spawn(ex, watch(listeners), asio::detached);
}

}  // namespace vq::tunnel
