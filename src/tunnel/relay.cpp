// The portable relay engine, the main path (the only one where the platform has no splice), and how
// every relay ends.
#include "tunnel/relay.hpp"

#include <algorithm>
#include <cstring>

namespace vq::tunnel {
namespace {

bool resetByPeer(const std::error_code& ec) {
    // A write after the peer's reset fails with EPIPE once the reset itself has been reported.
    return ec == std::errc::connection_reset || ec == std::errc::broken_pipe;
}

void stopSocket(asio::ip::tcp::socket& s, bool reset) {
    std::error_code ignored;
    if (reset) s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.cancel(ignored);
}

}  // namespace

void stopBoth(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, const std::error_code& cause) {
    const bool reset = resetByPeer(cause);
    stopSocket(a, reset);
    stopSocket(b, reset);
}

void RelayBase::stop(const std::error_code& why) {
    if (failed_) return;
    failed_ = true;
    stopBoth(client_.socket, backend_.socket, why);
}

void RelayBase::ended(const std::error_code& failure) {
    if (failure) stop(failure);
    // The last direction's handler, or the start, holds the owner still.
    std::shared_ptr<void> owner = owner_.lock();
    if (--running_ > 0) {
        if (owner && halfway_ && !failed_) halfway_(owner.get());
        return;
    }
    if (owner) over_(owner.get());
}

CopyRelay::CopyRelay(Endpoint& client, Endpoint& backend)
    : RelayBase(client, backend), up_{client, backend}, down_{backend, client} {}

void CopyRelay::start(std::weak_ptr<void> owner, Over over, Over halfway) {
    own(std::move(owner), over, halfway);
    // Each direction starts with a read: what the peer has sent already goes on at once.
    pump(up_);
    pump(down_);
}

auto CopyRelay::resumer(Flow& f) {
    return held([this, &f](const std::error_code& ec) {
        if (ec)
            end(f, ec);
        else
            pump(f);
    });
}

void CopyRelay::pump(Flow& f) {
    try {
        advance(f);
    } catch (...) {
        end(f, kStepThrew);
    }
}

void CopyRelay::advance(Flow& f) {
    // A completion that was already on its way when the other direction failed.
    if (failed()) return end(f, asio::error::operation_aborted);
    for (int loads = 0;;) {
        if (f.writing) {
            std::error_code ec;
            asio::socket_base::wait_type wait = asio::socket_base::wait_write;
            const size_t taken = f.to.writeNow(f.pending, ec, wait);
            if (taken > 0) moved();
            f.pending += taken;
            if (ec == asio::error::would_block) return f.to.socket.async_wait(wait, resumer(f));
            if (ec) return end(f, ec);
            f.writing = false;
            if (f.ending) {
                // The last direction to end is followed by the close of both sockets, whose FIN this is.
                if (bothRunning()) f.to.shutdownSend();
                return end(f);
            }
            if (f.dry) {
                f.dry = false;
                f.buffer.reset();
                return f.from.waitReadable(resumer(f));
            }
        }
        // A source that never runs dry must not keep the loop to itself.
        if (++loads > kCopyBurst) return post([this, &f] { pump(f); });
        if (!f.buffer) f.buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyBufferBytes);
        // The lead goes in front of what this read gives.
        const size_t lead = leads(f.from) ? std::min(lead_.size(), kCopyBufferBytes / 2) : 0;
        std::memcpy(f.buffer.get(), lead_.data(), lead);
        std::error_code ec;
        size_t n = f.from.readNow(asio::buffer(f.buffer.get() + lead, kCopyBufferBytes - lead), ec);
        if (lead > 0 && (!ec || ec == asio::error::would_block || ec == asio::error::try_again)) {
            lead_.erase(0, lead);
            if (!ec) moved();
            f.dry = ec && lead_.empty();
            f.pending = asio::buffer(f.buffer.get(), lead + (ec ? 0 : n));
            f.writing = true;
            continue;
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            f.buffer.reset();
            return f.from.waitReadable(resumer(f));
        }
        if (ec == asio::error::eof) {
            // A lead not sent yet goes before the end.
            if (lead > 0) {
                f.pending = asio::buffer(f.buffer.get(), lead);
                lead_.erase(0, lead);
            } else {
                f.buffer.reset();
            }
            f.to.queueEnd();
            f.ending = true;
        } else if (ec) {
            return end(f, ec);
        } else {
            moved();
            f.pending = asio::buffer(f.buffer.get(), n);
        }
        f.writing = true;
    }
}

void CopyRelay::end(Flow& f, const std::error_code& failure) {
    f.buffer.reset();
    ended(failure);
}

}  // namespace vq::tunnel
