// A tunnel's connection cap: the count of its open connections, and the wake-up of its accept loop when
// one of them gives its place back.
#include "tunnel/cap.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vq::tunnel {

CapPlace& CapPlace::operator=(CapPlace&& other) noexcept {
    if (this != &other) {
        release();
        cap_ = std::move(other.cap_);
    }
    return *this;
}

void CapPlace::release() {
    if (std::shared_ptr<ConnectionCap> cap = std::move(cap_)) cap->giveBack();
}

ConnectionCap::ConnectionCap(asio::any_io_executor acceptLoop, int32_t max)
    : acceptLoop_(acceptLoop), max_(max), wake_(acceptLoop) {}

asio::awaitable<void> ConnectionCap::untilFree() {
    // A wake-up runs on this executor, so it comes after the wait has begun, never between the test and
    // the wait; one that was meant for an earlier wait only makes the loop test again.
    while (full()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        std::error_code woken;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
}

CapPlace ConnectionCap::take() {
    if (max_ <= 0) return {};
    open_.fetch_add(1);
    return CapPlace(shared_from_this());
}

void ConnectionCap::giveBack() {
    // Only the place that frees a full cap wakes the loop.
    if (open_.fetch_sub(1) != max_) return;
    asio::post(acceptLoop_, [self = shared_from_this()] { self->wake_.cancel(); });
}

}  // namespace vq::tunnel
