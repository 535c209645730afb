// Linux only (VQ_HAVE_EPOLL_EXCLUSIVE): a tunnel's one listener, accepted from on every loop.
#include "tunnel/shared_accept.hpp"

#if VQ_HAVE_EPOLL_EXCLUSIVE
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "tunnel/connection.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/takeover.hpp"

namespace vq::tunnel {

// Connections a loop takes from one listener per wake-up before its other work runs: the rest wait
// for the next turn, or for another loop.
constexpr int kAcceptBurst = 16;

// The listening socket, open while any loop may still take from it.
class SharedListener : public std::enable_shared_from_this<SharedListener> {
public:
    SharedListener(int fd, const asio::ip::tcp::endpoint& local, std::shared_ptr<const tls::TunnelShared> shared,
                   ListenerSet* set, Reporter& reporter, std::vector<AcceptSet*> sets)
        : fd(fd),
          protocol(local.protocol()),
          local(local.address().is_unspecified() ? asio::ip::tcp::endpoint() : local),
          shared(std::move(shared)),
          set(set),
          reporter(reporter),
          sets(std::move(sets)) {}
    SharedListener(const SharedListener&) = delete;
    SharedListener& operator=(const SharedListener&) = delete;
    ~SharedListener() { ::close(fd); }

    // From any thread: no loop takes another connection, and each lets go of the socket on its own
    // loop; the last one closes it.
    void stop() {
        if (stopped.exchange(true)) return;
        for (AcceptSet* s : sets) asio::post(s->loop_, [s, self = shared_from_this()] { s->remove(self.get()); });
    }

    // A failed accept pauses the whole tunnel, as with one accepting loop: every loop takes the socket
    // out of its set until `resume`, which the loop that failed calls when its pause is over. False
    // when a pause runs already.
    bool pause() {
        if (pausing.exchange(true)) return false;
        for (AcceptSet* s : sets) asio::post(s->loop_, [s, self = shared_from_this()] { s->leave(*self); });
        return true;
    }
    void resume() {
        pausing = false;
        for (AcceptSet* s : sets) asio::post(s->loop_, [s, self = shared_from_this()] { s->rejoin(*self); });
    }

    const int fd;
    const asio::ip::tcp protocol;
    // Every connection's local address, unless the socket listens on every address.
    const asio::ip::tcp::endpoint local;
    const std::shared_ptr<const tls::TunnelShared> shared;
    ListenerSet* const set;
    Reporter& reporter;
    std::vector<AcceptSet*> sets;
    std::atomic<bool> stopped{false};
    std::atomic<bool> pausing{false};
    std::atomic<int> failures{0};  // in a row, over every loop
};

// One listener in one loop's set.
struct AcceptSet::Watch {
    Watch(std::shared_ptr<SharedListener> l, asio::io_context& loop) : listener(std::move(l)), pause(loop) {}
    std::shared_ptr<SharedListener> listener;
    asio::steady_timer pause;  // the tunnel's pause, when this loop's accept failed
    bool armed = false;        // in the set
};

AcceptSet::AcceptSet(asio::io_context& loop) : loop_(loop), set_(loop) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    std::error_code ec;
    if (fd >= 0) set_.assign(fd, ec);
    if (ec) ::close(fd);
}

AcceptSet::~AcceptSet() = default;

void AcceptSet::add(std::shared_ptr<SharedListener> listener) {
    if (listener->stopped) return;
    watches_.push_back(std::make_shared<Watch>(std::move(listener), loop_));
    if (!watches_.back()->listener->pausing) arm(*watches_.back());
    watch();
}

AcceptSet::Watch* AcceptSet::find(const SharedListener& listener) {
    for (auto& w : watches_)
        if (w->listener.get() == &listener) return w.get();
    return nullptr;
}

void AcceptSet::remove(const SharedListener* listener) {
    Watch* w = find(*listener);
    if (!w) return;
    disarm(*w);
    w->pause.cancel();
    std::erase_if(watches_, [w](const std::shared_ptr<Watch>& each) { return each.get() == w; });
}

void AcceptSet::leave(const SharedListener& listener) {
    if (Watch* w = find(listener)) disarm(*w);
}

void AcceptSet::rejoin(const SharedListener& listener) {
    Watch* w = find(listener);
    if (w && !listener.stopped && !listener.pausing && !w->armed) arm(*w);
}

void AcceptSet::arm(Watch& w) {
    epoll_event ev{};
    // Level-triggered: a loop that leaves connections waiting (at the end of its burst) is woken again.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &w;
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, w.listener->fd, &ev) == 0)
        w.armed = true;
    else
        failed(w, std::error_code(errno, std::system_category()).message());
}

void AcceptSet::disarm(Watch& w) {
    if (!w.armed) return;
    w.armed = false;
    ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, w.listener->fd, nullptr);
}

void AcceptSet::failed(Watch& w, const std::string& failure) {
    SharedListener& l = *w.listener;
    // A failure that lasts (out of descriptors, say) must not wake the loops meanwhile.
    disarm(w);
    if (!l.pause()) return;
    l.reporter.report(acceptFailure(l.shared->tunnel.Name(), failure));
    w.pause.expires_after(acceptPause(++l.failures));
    w.pause.async_wait([keep = w.listener](const std::error_code& ec) {
        if (!ec) keep->resume();
    });
}

void AcceptSet::watch() {
    if (watching_) return;
    watching_ = true;
    set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
        watching_ = false;
        if (!ec) ready();
    });
}

void AcceptSet::ready() {
    // Rounds of one connection from each listener the set reports, until it reports none: an empty set
    // says so for far less than an accept that finds nothing, which makes a socket before it looks at
    // the queue. The set is level-triggered, so a listener that still holds connections after the last
    // round (or one only just stopped) wakes the loop again once the set is watched anew.
    epoll_event events[8];
    bool took = true;
    for (int round = 0; round < kAcceptBurst && took; ++round) {
        const int n = ::epoll_wait(set_.native_handle(), events, std::size(events), 0);
        took = false;
        // A step that throws where takeOne does not catch (its warning finding no memory, say) ends that
        // listener's turn only: the loop must not go deaf to its listeners.
        for (int i = 0; i < n; ++i) {
            try {
                took = takeOne(*static_cast<Watch*>(events[i].data.ptr)) || took;
            } catch (...) {
            }
        }
    }
    watch();
}

bool AcceptSet::takeOne(Watch& w) {
    SharedListener& l = *w.listener;
    if (l.stopped) return false;
    std::string failure;
    // An exception here (memory running out, say) is one more failed accept.
    try {
        AcceptedAddresses addresses{.local = l.local};
        socklen_t size;
        int fd;
        do {
            size = static_cast<socklen_t>(addresses.peer.capacity());
            fd = ::accept4(l.fd, addresses.peer.data(), &size, SOCK_CLOEXEC);
        } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
        // Another loop's set reported the same connection, and that loop took it.
        if (fd < 0 && wouldBlock(errno)) return false;
        std::error_code ec(fd < 0 ? errno : 0, std::system_category());
        asio::ip::tcp::socket conn(loop_);
        if (!ec) conn.assign(l.protocol, fd, ec);
        if (!ec) addresses.peer.resize(size);
        if (!ec) {
            startConnection(loop_.get_executor(), std::move(conn), l.shared, l.reporter, {}, l.set, addresses);
            l.failures = 0;
            return true;
        }
        if (fd >= 0) ::close(fd);
        failure = ec.message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    failed(w, failure);
    return false;
}

void acceptOnEveryLoop(int fd, const asio::ip::tcp::endpoint& local, std::shared_ptr<const tls::TunnelShared> shared,
                       const std::vector<AcceptSet*>& sets, ListenerSet* listeners, Reporter& reporter) {
    auto listener = std::make_shared<SharedListener>(fd, local, std::move(shared), listeners, reporter, sets);
    if (listeners) {
        const model::TCPListen& side = listener->shared->tunnel.Listen;
        std::weak_ptr<SharedListener> weak = listener;
        listeners->add({side.Addr, side.Port,
                        [weak] {
                            auto l = weak.lock();
                            return l && !l->stopped ? l->fd : -1;
                        },
                        [weak] {
                            if (auto l = weak.lock()) l->stop();
                        }});
    }
    for (AcceptSet* s : sets) asio::post(s->loop_, [s, listener] { s->add(listener); });
}

}  // namespace vq::tunnel
#endif
