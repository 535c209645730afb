// The tunnel process's event loops.
#include "tunnel/loops.hpp"

#include <algorithm>
#include <thread>

namespace vq {

LoopPool::LoopPool(size_t loops) {
    for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) loops_.push_back(std::make_unique<Loop>());
}

namespace {

// A handler that throws loses its own work only (relays and connection tasks catch what their own steps
// throw, so this is the last guard): the loop goes on with everything else on it, as run() allows once an
// exception has left it.
void runOn(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
        }
    }
}

}  // namespace

void LoopPool::runDetached() {
    for (auto& loop : loops_) std::thread([&context = loop->context] { runOn(context); }).detach();
}

}  // namespace vq
