// Linux only (VQ_HAVE_EPOLL_EXCLUSIVE): every loop accepts from a tunnel's one listening socket itself,
// so that a connection starts on the loop that took it instead of being handed to another. Elsewhere
// (and for a tunnel with a connection cap) one loop accepts and hands connections out in turn; a kqueue
// counterpart, which would need the kernel to wake one watcher of a shared socket, is not written.
#pragma once

#include "platform.h"

#if VQ_HAVE_EPOLL_EXCLUSIVE
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "base/result.hpp"

namespace vq::tls {
struct TunnelShared;
}

namespace vq::tunnel {

class ListenerSet;
class SharedListener;

// One loop's set of listening sockets: an epoll set of its own, itself watched by the loop, with every
// tunnel's listener in it under EPOLLEXCLUSIVE. The kernel wakes one set (seldom more) per arriving
// connection, so the loops share a listener without a herd of wake-ups, and the descriptors at rest
// stay one per tunnel plus one per loop.
class AcceptSet {
public:
    explicit AcceptSet(asio::io_context& loop);
    AcceptSet(const AcceptSet&) = delete;
    AcceptSet& operator=(const AcceptSet&) = delete;
    ~AcceptSet();

    // Whether the set could be made (descriptors may have run out).
    bool usable() const { return set_.is_open(); }

private:
    friend class SharedListener;
    friend void acceptOnEveryLoop(int, const asio::ip::tcp::endpoint&, std::shared_ptr<const tls::TunnelShared>,
                                  const std::vector<AcceptSet*>&, ListenerSet*, Reporter&);
    struct Watch;
    // All on the set's loop.
    void add(std::shared_ptr<SharedListener> listener);
    void remove(const SharedListener* listener);
    Watch* find(const SharedListener& listener);
    // Out of the set for the tunnel's pause, and back in after it.
    void leave(const SharedListener& listener);
    void rejoin(const SharedListener& listener);
    // Puts the listener into the set; a failure to is a failed accept.
    void arm(Watch& w);
    void disarm(Watch& w);
    // A failed accept: the tunnel pauses on every loop, and the failure is warned once per pause.
    void failed(Watch& w, const std::string& failure);
    void watch();
    void ready();
    // Accepts one connection of the listener, which starts its task on this loop: whether there was one.
    bool takeOne(Watch& w);

    asio::io_context& loop_;
    asio::posix::stream_descriptor set_;
    std::vector<std::shared_ptr<Watch>> watches_;
    bool watching_ = false;
};

// Makes the listening socket `fd` (now the shared listener's) accept on every loop of `sets`, one
// connection task per client on the loop that took it. A failed accept warns "Failed to build connect
// from client: %s." and that loop pauses (see acceptPause) before it takes from the socket again. With
// `listeners`, the socket is registered there for a takeover, and every loop stops taking from it when
// the set stops accepting; the set counts the connections too.
void acceptOnEveryLoop(int fd, const asio::ip::tcp::endpoint& local, std::shared_ptr<const tls::TunnelShared> shared,
                       const std::vector<AcceptSet*>& sets, ListenerSet* listeners, Reporter& reporter);

}  // namespace vq::tunnel
#endif
