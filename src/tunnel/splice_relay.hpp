// Linux only (VQ_HAVE_SPLICE): the relay of two plain TCP endpoints through the kernel, an acceleration
// of the portable copy relay. Elsewhere plain pairs take the copy relay; OpenBSD's kernel socket
// splicing (SO_SPLICE, VQ_HAVE_SO_SPLICE) is the engine that belongs beside this one, and is not written.
#pragma once

#include "platform.h"

#if VQ_HAVE_SPLICE
#include <cstddef>
#include <memory>

#include "tunnel/pipes.hpp"
#include "tunnel/relay.hpp"

namespace vq::tunnel {

// Bulk data goes through a pipe with splice(2) and never enters user space, short messages are copied
// through a small buffer on the stack. Each direction reads its source until it is empty (short messages
// by copy, bulk into its pipe) and drains what it holds into its sink, and waits whenever the source is
// empty or the sink full. An idle connection keeps this object and two pending waits, and a pipe only
// while data is in flight; when no pipe can be had, a direction copies through a buffer on the stack
// instead. A failure ends both connections (see stopBoth).
class SpliceRelay : public RelayBase {
public:
    SpliceRelay(Endpoint& client, Endpoint& backend);
    void start(std::weak_ptr<void> owner, Over over, Over halfway = nullptr);

private:
    struct Flow {
        Endpoint& from;
        Endpoint& to;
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
    // Sends the lead with what a first read of the client gives, or alone when it gives nothing; what
    // the sink does not take goes into the pipe. False when that failed and ended the flow; else `got`
    // holds the read's result, and `empty` whether the client had nothing yet.
    bool sendLead(Flow& f, ssize_t& got, bool& empty);
    void endOfStream(Flow& f);
    // The source has nothing more for now: its pipe goes back, and it is waited for.
    void drained(Flow& f);
    // Until `from` has something to read, or `to` room to write; then pumps again.
    void await(Flow& f, asio::socket_base::wait_type what);
    // The flow is over: it passed its end of stream on, or failed with `failure`.
    void end(Flow& f, const std::error_code& failure = {});

    Flow flows_[2];
};

}  // namespace vq::tunnel
#endif
