// The tunnel process's event loops.
#include "tunnel/loops.hpp"

#include <algorithm>
#include <thread>

namespace vq {

LoopPool::LoopPool(size_t loops) {
    for (size_t i = 0; i < std::max<size_t>(loops, 1); ++i) {
#if VQ_OPENSSL3
        // Without a library context of its own a loop uses the default one, which still works.
        libraries_.push_back(OSSL_LIB_CTX_new());
#endif
#if VQ_HAVE_EPOLL_EXCLUSIVE
        loops_.push_back(std::make_unique<Loop>(i));
        acceptSets_.push_back(&loops_.back()->accepts);
#else
        loops_.push_back(std::make_unique<Loop>());
#endif
    }
#if VQ_HAVE_EPOLL_EXCLUSIVE
    // Shared listeners need a set on every loop.
    if (!std::all_of(acceptSets_.begin(), acceptSets_.end(), [](AcceptSet* s) { return s->usable(); }))
        acceptSets_.clear();
#endif
    // Without library contexts (LibreSSL) every loop shares the one context of a side.
    if (libraries_.empty()) libraries_.push_back(nullptr);
}

LoopPool::~LoopPool() {
    // The loops' work, and with it every TLS context made in their library contexts, goes first.
    loops_.clear();
#if VQ_OPENSSL3
    for (LibraryContext lib : libraries_) OSSL_LIB_CTX_free(lib);
#endif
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
