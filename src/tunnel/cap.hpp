// A tunnel's connection cap: how many of its connections are open at once, and the accept loop's wait
// while they are as many as the cap allows.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

namespace vq::tunnel {

class ConnectionCap;

// One connection's place under its tunnel's cap, given back once: when it is released or goes. An
// empty place stands for a tunnel without a cap.
class CapPlace {
public:
    CapPlace() = default;
    explicit CapPlace(std::shared_ptr<ConnectionCap> cap) : cap_(std::move(cap)) {}
    CapPlace(CapPlace&&) = default;
    CapPlace& operator=(CapPlace&& other) noexcept;
    ~CapPlace() { release(); }

    // From any thread.
    void release();

private:
    std::shared_ptr<ConnectionCap> cap_;
};

// Lives on the executor of its tunnel's accept loop: only that loop takes places and waits, while
// connections give their places back from any loop.
class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
public:
    // `max` 0 sets no cap.
    ConnectionCap(asio::any_io_executor acceptLoop, int32_t max);

    int32_t max() const { return max_; }
    bool full() const { return max_ > 0 && open_.load() >= max_; }
    // Until a place is free; the accept loop's executor only.
    asio::awaitable<void> untilFree();
    // A place for a connection just accepted; empty without a cap.
    CapPlace take();

private:
    friend class CapPlace;
    void giveBack();

    asio::any_io_executor acceptLoop_;
    const int32_t max_;
    std::atomic<int32_t> open_{0};
    asio::steady_timer wake_;
};

}  // namespace vq::tunnel
