// The two-way relay between a client connection and its backend connection, generic over the
// stream kind; plain TCP pairs move their bytes inside the kernel where the platform allows it.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform.h"
#include "tunnel/pipes.hpp"

namespace vq {

// What the relay must know of a stream kind beyond its socket. Every kind the relay carries
// specialises this: plain TCP here, TLS streams beside their handshake code. A specialisation provides
//   static constexpr bool plain;                  true when the bytes on the wire are the payload
//   template <class H> static void waitReadable(S&, H&& handler);
//                                                 calls handler(error_code) once a read can make
//                                                 progress (an operation of the socket itself: no
//                                                 coroutine of its own, which an idle connection would keep)
//   static size_t readNow(S&, asio::mutable_buffer, std::error_code&);
//                                                 reads what is there, as much as fits, without
//                                                 waiting: would_block when nothing is, eof at the end
//                                                 of the stream
//   static size_t writeNow(S&, asio::const_buffer, std::error_code&, asio::socket_base::wait_type& wait);
//                                                 takes what the stream takes of the bytes without
//                                                 waiting; would_block, with what to wait for in `wait`,
//                                                 while bytes are left or have not left the stream yet
//                                                 (called again with the bytes left, none at the end)
//   static void queueEnd(S&);                     queues what tells the peer no more data comes (TLS:
//                                                 close_notify; TCP: nothing), to leave through writeNow
//   static void shutdownSend(S&);                 then ends the TCP sending side; errors are left to
//                                                 the reads
// and the stream's lowest_layer() is the TCP socket underneath.
template <class S>
struct StreamKind;

template <>
struct StreamKind<asio::ip::tcp::socket> {
    static constexpr bool plain = true;
    template <class Handler>
    static void waitReadable(asio::ip::tcp::socket& s, Handler&& handler) {
        s.async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
    }
    static size_t readNow(asio::ip::tcp::socket& s, asio::mutable_buffer into, std::error_code& ec);
    static size_t writeNow(asio::ip::tcp::socket& s, asio::const_buffer data, std::error_code& ec,
                           asio::socket_base::wait_type& wait);
    static void queueEnd(asio::ip::tcp::socket&) {}
    static void shutdownSend(asio::ip::tcp::socket& s);
};

// One user-space copy buffer: four whole TLS records' payloads, so that a TLS read never has to split
// one and the sink gets one write for what four records carried.
inline constexpr size_t kCopyBufferBytes = 64 * 1024;

// Buffers one direction copies before it lets the connection's other work run.
inline constexpr int kCopyBurst = 64;

namespace detail {

// Sends what the socket takes now, never waiting (whatever its mode): all of it, or up to where `ec`
// says the socket is full (would_block) or failed.
size_t sendSome(int fd, const void* data, size_t size, std::error_code& ec);

// Ends both sockets of a relay that failed with `cause`: their pending waits are cancelled. Where a peer
// reset us the reset is passed on, and both closes will be resets. Any other failure (a TLS error, say)
// leaves the closes orderly, so that the bytes relayed before it still reach their peer; a peer that
// sends on after that gets a reset from the closed socket.
void stopBoth(asio::ip::tcp::socket::lowest_layer_type& a, asio::ip::tcp::socket::lowest_layer_type& b,
              const std::error_code& cause);

// What every relay object shares: its executor, how it ends, and the count of its operations under way
// (waits and posts, each with a handler of the relay's, counted until it has run, and its start). A relay
// ends in one of two ways, both through a plain function pointer (nothing of a relay needs a vtable, and a
// relay may finish while the process has no free descriptor, where sanitizers cannot check a dynamic type):
//   - both its directions are over: it calls complete(), and once the handler that did so has returned it
//     is deleted and then completes the caller;
//   - its event loop goes away with its operations, which are destroyed uncalled: when the last of them
//     goes, nothing can reach the relay any more, and it is deleted without completing anybody (the
//     caller's own handler is destroyed with it, as the loop does with every abandoned operation).
// Because the relay outlives every handler of its own that runs, a step that throws can still end its
// direction as failed (see kStepThrew).
class RelayCore {
public:
    using Finished = void (*)(RelayCore*, bool complete);
    RelayCore(const RelayCore&) = delete;
    RelayCore& operator=(const RelayCore&) = delete;

protected:
    RelayCore(Finished finished, asio::any_io_executor ex) : ex_(std::move(ex)), finished_(finished) {}
    ~RelayCore() = default;

    // `f` as a handler of the relay's, run on its executor and counted until it runs or is destroyed.
    template <class F>
    auto tracked(F f) {
        return asio::bind_executor(ex_, Tracked<F>(this, std::move(f)));
    }
    // Runs `f` on the relay's executor behind what is there already.
    template <class F>
    void post(F f) {
        asio::post(tracked(std::move(f)));
    }
    void complete() { done_ = true; }
    // Bracket the start, which runs inside the caller's initiating call: a relay that is over at once
    // completes its caller from the loop, as resuming a caller inside that call would be too early.
    void starting() { ++underway_; }
    void started() {
        if (done_ && underway_ == 1) post([] {});
        release(true);
    }

    asio::any_io_executor ex_;

private:
    template <class F>
    class Tracked {
    public:
        Tracked(RelayCore* core, F f) : core_(core), f_(std::move(f)) { ++core_->underway_; }
        Tracked(Tracked&& other) noexcept : core_(std::exchange(other.core_, nullptr)), f_(std::move(other.f_)) {}
        Tracked(const Tracked&) = delete;
        Tracked& operator=(const Tracked&) = delete;
        Tracked& operator=(Tracked&&) = delete;
        ~Tracked() {
            if (core_) core_->release(false);
        }
        template <class... Args>
        void operator()(Args&&... args) {
            RelayCore* core = std::exchange(core_, nullptr);
            f_(std::forward<Args>(args)...);
            core->release(true);
        }

    private:
        RelayCore* core_;
        F f_;
    };

    // One operation less under way: the last one ends the relay, completing the caller only when it ran.
    void release(bool ran) {
        if (--underway_ == 0) finished_(this, ran && done_);
    }

    Finished finished_;
    int underway_ = 0;
    bool done_ = false;
};

// What a direction fails with when a step of it threw (memory ran out, say): the relay ends, like on any
// failure of its own, and the loop goes on with its other connections.
inline const std::error_code kStepThrew = make_error_code(std::errc::state_not_recoverable);

// A relay object with the handler that completes its caller.
template <class Relay, class Handler>
class RelayOp final : public Relay {
public:
    template <class In, class To>
    RelayOp(Handler handler, asio::any_io_executor ex, In& conn_in, To& conn_to)
        : Relay(&finish, std::move(ex), conn_in, conn_to), handler_(std::move(handler)) {}

private:
    static void finish(RelayCore* core, bool complete) {
        auto* self = static_cast<RelayOp*>(core);
        Handler handler = std::move(self->handler_);
        delete self;
        if (complete) std::move(handler)();
    }
    Handler handler_;
};

template <class Relay>
struct StartRelay {
    template <class Handler, class In, class To>
    void operator()(Handler&& handler, In* conn_in, To* conn_to) const {
        auto ex = asio::get_associated_executor(handler, conn_in->lowest_layer().get_executor());
        (new RelayOp<Relay, std::decay_t<Handler>>(std::forward<Handler>(handler), ex, *conn_in, *conn_to))->begin();
    }
};

template <class Relay, class In, class To>
asio::awaitable<void> runRelay(In& conn_in, To& conn_to) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(StartRelay<Relay>{}, asio::use_awaitable,
                                                                        &conn_in, &conn_to);
}

// Both directions of a connection copied through user space, driven by readiness callbacks. Each
// direction reads its source until it is empty and writes each buffer on into its sink, waiting
// whenever the source is empty or the sink full. The buffer is taken when the source has something and
// given back when it has nothing more, so an idle connection keeps this object and two pending waits.
template <class In, class To>
class CopyRelay : public RelayCore {
public:
    CopyRelay(Finished finished, asio::any_io_executor ex, In& conn_in, To& conn_to)
        : RelayCore(finished, std::move(ex)),
          in_(conn_in),
          to_(conn_to),
          up_{conn_in, conn_to},
          down_{conn_to, conn_in} {}

    void begin() {
        starting();
        // Each direction starts with a read: what the peer has sent already goes on at once.
        pump(up_);
        pump(down_);
        started();
    }

private:
    template <class From, class Into>
    struct Flow {
        From& from;
        Into& to;
        std::unique_ptr<unsigned char[]> buffer;
        asio::const_buffer pending;  // read from `from`, not yet taken by `to`
        bool writing = false;        // `to` has bytes to take, or to send on
        bool ending = false;         // what ends the stream is on its way to `to`
    };

    template <class F>
    void pump(F& f) {
        try {
            advance(f);
        } catch (...) {
            end(f, kStepThrew);
        }
    }

    template <class F>
    void advance(F& f) {
        using FromKind = StreamKind<std::remove_reference_t<decltype(f.from)>>;
        using IntoKind = StreamKind<std::remove_reference_t<decltype(f.to)>>;
        // A completion that was already on its way when the other direction failed.
        if (failed_) return end(f, asio::error::operation_aborted);
        for (int loads = 0;;) {
            if (f.writing) {
                std::error_code ec;
                asio::socket_base::wait_type wait = asio::socket_base::wait_write;
                f.pending += IntoKind::writeNow(f.to, f.pending, ec, wait);
                if (ec == asio::error::would_block) return await(f, f.to.lowest_layer(), wait);
                if (ec) return end(f, ec);
                f.writing = false;
                if (f.ending) {
                    IntoKind::shutdownSend(f.to);
                    return end(f);
                }
            }
            // A source that never runs dry must not keep the loop to itself.
            if (++loads > kCopyBurst) return later(f);
            if (!f.buffer) f.buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyBufferBytes);
            std::error_code ec;
            size_t n = FromKind::readNow(f.from, asio::buffer(f.buffer.get(), kCopyBufferBytes), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                f.buffer.reset();
                return FromKind::waitReadable(f.from, resumer(f));
            }
            if (ec == asio::error::eof) {
                f.buffer.reset();
                IntoKind::queueEnd(f.to);
                f.ending = true;
            } else if (ec) {
                return end(f, ec);
            } else {
                f.pending = asio::buffer(f.buffer.get(), n);
            }
            f.writing = true;
        }
    }

    // What a wait completes with: the flow goes on, or ends when the wait failed (a cancelled wait
    // included: the other direction failed).
    template <class F>
    auto resumer(F& f) {
        return tracked([this, &f](const std::error_code& ec) {
            if (ec)
                end(f, ec);
            else
                pump(f);
        });
    }

    template <class F>
    void await(F& f, asio::ip::tcp::socket::lowest_layer_type& s, asio::socket_base::wait_type what) {
        s.async_wait(what, resumer(f));
    }

    template <class F>
    void later(F& f) {
        post([this, &f] { pump(f); });
    }

    // The flow is over: it passed its end of stream on, or failed with `failure`.
    template <class F>
    void end(F& f, const std::error_code& failure = {}) {
        f.buffer.reset();
        if (failure && !failed_) {
            failed_ = true;
            stopBoth(in_.lowest_layer(), to_.lowest_layer(), failure);
        }
        if (--running_ == 0) complete();
    }

    In& in_;
    To& to_;
    Flow<In, To> up_;
    Flow<To, In> down_;
    int running_ = 2;
    bool failed_ = false;
};

}  // namespace detail

// A Way relays both directions of a connection: `relay(conn_in, conn_to)` returns when both have
// ended or either has failed; it leaves the closing to relayWith.

// Directions that copy through user space: any stream kind, TLS included. A failure ends both
// connections (see stopBoth).
struct CopyWay {
    template <class In, class To>
    static asio::awaitable<void> relay(In& conn_in, To& conn_to) {
        return detail::runRelay<detail::CopyRelay<In, To>>(conn_in, conn_to);
    }
};

#if VQ_HAVE_SPLICE
namespace detail {

// The state of one relay through the kernel; relay.cpp holds the logic. Each direction reads its
// source until it is empty (short messages by copy, bulk into its pipe) and drains what it holds
// into its sink, and waits whenever the source is empty or the sink full. Once both directions have
// ended it completes; the sockets stay their owner's.
class SpliceRelay : public RelayCore {
public:
    SpliceRelay(Finished finished, asio::any_io_executor ex, asio::ip::tcp::socket& conn_in,
                asio::ip::tcp::socket& conn_to);
    void begin();

private:
    struct Flow {
        asio::ip::tcp::socket& from;
        asio::ip::tcp::socket& to;
        Pipe pipe;
        size_t held = 0;    // bytes in the pipe, not yet in `to`
        bool bulk = false;  // the source sends more than a copy read takes: it goes through the pipe
    };
    // Moves the flow's bytes on as far as it can; whatever it throws ends the flow as failed.
    void pump(Flow& f);
    void advance(Flow& f);
    // Puts what the sink did not take of a copy read into the empty pipe; false when it cannot.
    bool hold(Flow& f, const char* data, size_t size);
    void copyWithoutPipe(Flow& f);
    void endOfStream(Flow& f);
    // The source has nothing more for now: its pipe goes back, and it is waited for.
    void drained(Flow& f);
    // Until `from` has something to read, or `to` room to write; then pumps again.
    void await(Flow& f, asio::socket_base::wait_type what);
    // Goes on behind whatever else the loop has to do.
    void later(Flow& f);
    // The flow is over: it passed its end of stream on, or failed with `failure`.
    void end(Flow& f, const std::error_code& failure = {});

    asio::ip::tcp::socket& in_;
    asio::ip::tcp::socket& to_;
    Flow flows_[2];
    int running_ = 2;
    bool failed_ = false;
};

}  // namespace detail

// Both directions between two plain TCP sockets: bulk data goes through a pipe with splice(2) and never
// enters user space, short messages are copied through a small buffer on the stack. Driven by readiness
// callbacks rather than coroutines, so an idle connection keeps one small object and two pending waits
// beside its task, and a pipe only while data is in flight; when no pipe can be had, a direction copies
// through a buffer on the stack instead. A failure ends both connections (see stopBoth).
struct SpliceWay {
    static asio::awaitable<void> relay(asio::ip::tcp::socket& conn_in, asio::ip::tcp::socket& conn_to) {
        return detail::runRelay<detail::SpliceRelay>(conn_in, conn_to);
    }
};
using KernelWay = SpliceWay;
#else
// Kernel socket splicing with SO_SPLICE (VQ_HAVE_SO_SPLICE) is the Way that belongs here; until it is
// written those platforms copy plain pairs through user space too.
using KernelWay = CopyWay;
#endif

namespace detail {

template <class In, class To>
using WayFor = std::conditional_t<StreamKind<In>::plain && StreamKind<To>::plain, KernelWay, CopyWay>;

}  // namespace detail

// Relays with the given Way in both directions at once. End of stream on one direction ends the
// sending side of the other connection while the other direction keeps flowing; the relay is over
// when both have ended, or at once when either fails. Then the backend connection is closed, and
// after it the client connection. Must run on the connection's strand, in a process that ignores
// SIGPIPE (splice(2) has no way to ask for an error instead).
template <class Way, class In, class To>
asio::awaitable<void> relayWith(In& conn_in, To& conn_to) {
    co_await Way::relay(conn_in, conn_to);
    std::error_code ignored;
    conn_to.lowest_layer().close(ignored);
    conn_in.lowest_layer().close(ignored);
}

// The relay of one connection: the client connection conn_in and the backend connection conn_to,
// both closed when it returns. (The relay itself, with no coroutine frame of its own.)
template <class In, class To>
asio::awaitable<void> pipeAndClose(In& conn_in, To& conn_to) {
    return relayWith<detail::WayFor<In, To>>(conn_in, conn_to);
}

}  // namespace vq
