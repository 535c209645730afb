// The I/O threads of the tunnel process: an event loop each.
#include "tunnel/io_threads.hpp"

#include <algorithm>
#include <thread>

namespace vq {

IoThreads::IoThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) loops_.push_back(std::make_unique<Loop>());
}

asio::any_io_executor IoThreads::next() {
    unsigned i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->context.get_executor();
}

void IoThreads::start() {
    for (auto& loop : loops_) std::thread([&context = loop->context] { context.run(); }).detach();
}

}  // namespace vq
