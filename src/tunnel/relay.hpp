// The two-way relay between a connection's endpoints: what every relay engine shares, and the portable
// engine, which copies through user space and carries any pair of endpoints, TLS included.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "tunnel/endpoint.hpp"

namespace vq::tunnel {

// One user-space copy buffer: whole TLS records' payloads (four, two on 32-bit systems), so that a TLS
// read never has to split one and the sink gets one write for what they carried. Each direction that
// moves bytes holds one; on 32-bit systems memory is scarcer than the throughput that the larger buffer
// adds (docs/portability.md, "Sizes").
inline constexpr size_t kCopyBufferBytes = (sizeof(void*) < 8 ? 32 : 64) * 1024;

// Buffers one direction copies before it lets the connection's other work run.
inline constexpr int kCopyBurst = 64;

// What a direction fails with when a step of it threw (memory ran out, say): the relay ends, like on any
// failure of its own, and the loop goes on with its other connections.
inline const std::error_code kStepThrew = make_error_code(std::errc::state_not_recoverable);

// Ends both sockets of a relay that failed with `cause`: their pending waits are cancelled. Where a peer
// reset us the reset is passed on, and both closes will be resets. Any other failure (a TLS error, say)
// leaves the closes orderly, so that the bytes relayed before it still reach their peer; a peer that
// sends on after that gets a reset from the closed socket.
void stopBoth(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, const std::error_code& cause);

// A relay is a part of its owner, the object that holds the two endpoints, and runs on the executor of
// their sockets (one event loop, or a strand). Started, it moves bytes both ways: end of stream on one
// direction ends the sending side of the other endpoint while the other direction keeps flowing. Once
// both directions have ended, or at once when either fails, it tells its owner by calling over(owner),
// and leaves the closing of the endpoints to it. Every operation it has under way holds the owner, so
// the owner (with the relay) goes when the last of them has run or been dropped by a loop that went away.
// The process must ignore SIGPIPE (splice(2) has no way to ask for an error instead).
class RelayBase {
public:
    using Over = void (*)(void* owner);
    using Clock = std::chrono::steady_clock;
    RelayBase(const RelayBase&) = delete;
    RelayBase& operator=(const RelayBase&) = delete;

    // When bytes last moved, either way; the start, until any have.
    Clock::time_point lastMoved() const { return lastMoved_; }
    // One direction passed its end of stream on, and the other goes on.
    bool halfOver() const { return running_ == 1 && !failed_; }
    // Ends the relay as a failure with `why` would (the owner's deadline ran out, say): both sockets are
    // stopped and the owner is told once the directions have ended.
    void stop(const std::error_code& why);
    // Bytes a backend without TLS gets before any of the client's (a PROXY protocol header), set before
    // the start. They leave with the client's first bytes in one send, which saves a send and a
    // segment, or alone as soon as a read finds the client has sent nothing yet, so that a backend
    // that speaks first is not kept waiting.
    void leadWith(std::string bytes) { lead_ = std::move(bytes); }

protected:
    RelayBase(Endpoint& client, Endpoint& backend) : client_(client), backend_(backend) {}
    ~RelayBase() = default;

    // `halfway`, when given, is called when the first direction ends while the other goes on.
    void own(std::weak_ptr<void> owner, Over over, Over halfway) {
        owner_ = std::move(owner);
        over_ = over;
        halfway_ = halfway;
        lastMoved_ = Clock::now();
    }
    // Bytes were read or written.
    void moved() { lastMoved_ = Clock::now(); }
    // `f` as the handler of an operation of the relay's: it holds the owner until it has run.
    template <class F>
    auto held(F f) {
        return [keep = owner_.lock(), f = std::move(f)](auto&&... args) mutable { f(args...); };
    }
    // Runs `f` on the connection's executor behind what is there already.
    template <class F>
    void post(F f) {
        asio::post(client_.socket.get_executor(), held(std::move(f)));
    }
    // One direction is over: it passed its end of stream on, or failed with `failure`. The first failure
    // stops both sockets; the last direction tells the owner.
    void ended(const std::error_code& failure);
    bool failed() const { return failed_; }
    bool bothRunning() const { return running_ == 2; }
    // Whether the lead is still to go, on the direction that reads `from`.
    bool leads(const Endpoint& from) const { return !lead_.empty() && &from == &client_; }

    Endpoint& client_;
    Endpoint& backend_;
    std::string lead_;

private:
    std::weak_ptr<void> owner_;
    Over over_ = nullptr;
    Over halfway_ = nullptr;
    Clock::time_point lastMoved_;
    int running_ = 2;
    bool failed_ = false;
};

// Both directions copied through user space, driven by readiness callbacks. Each direction reads its
// source until it is empty and writes each buffer on into its sink, waiting whenever the source is empty
// or the sink full. The buffer is taken when the source has something and given back when it has
// nothing more, so an idle connection keeps this object and two pending waits. A failure ends both
// connections (see stopBoth).
class CopyRelay : public RelayBase {
public:
    CopyRelay(Endpoint& client, Endpoint& backend);
    void start(std::weak_ptr<void> owner, Over over, Over halfway = nullptr);

private:
    struct Flow {
        Endpoint& from;
        Endpoint& to;
        std::unique_ptr<unsigned char[]> buffer;
        asio::const_buffer pending;  // read from `from`, not yet taken by `to`
        bool writing = false;        // `to` has bytes to take, or to send on
        bool ending = false;         // what ends the stream is on its way to `to`
        bool dry = false;            // the source had nothing when the lead went: wait once it is out
    };
    // Moves the flow's bytes on as far as it can; whatever it throws ends the flow as failed.
    void pump(Flow& f);
    void advance(Flow& f);
    // What a wait completes with: the flow goes on, or ends when the wait failed (a cancelled wait
    // included: the other direction failed).
    auto resumer(Flow& f);
    void end(Flow& f, const std::error_code& failure = {});

    Flow up_, down_;
};

}  // namespace vq::tunnel
