// The plain TCP pieces of the relay: the TCP half-close and the zero-copy splice(2) direction.
#include "tunnel/relay.hpp"

#include <fcntl.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <type_traits>

#include "tunnel/pipes.hpp"

namespace vq {

asio::awaitable<void> StreamKind<asio::ip::tcp::socket>::endSend(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    co_return;
}

#if VQ_HAVE_SPLICE
namespace {

// Bytes asked of one splice: the default capacity of a pipe.
constexpr size_t kSpliceBytes = 64 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Both directions of one plain relay. Each direction fills its pipe from its source and drains it
// into its sink, waiting for readiness whenever the kernel says EAGAIN; the object deletes itself
// and completes `Handler` once both directions have ended.
template <class Handler>
class SpliceRelay {
public:
    static void start(Handler handler, asio::ip::tcp::socket& conn_in, asio::ip::tcp::socket& conn_to) {
        (new SpliceRelay(std::move(handler), conn_in, conn_to))->begin();
    }

private:
    struct Flow {
        asio::ip::tcp::socket& from;
        asio::ip::tcp::socket& to;
        Pipe pipe;
        size_t held = 0;  // bytes in the pipe, not yet in `to`
    };

    SpliceRelay(Handler handler, asio::ip::tcp::socket& conn_in, asio::ip::tcp::socket& conn_to)
        : handler_(std::move(handler)),
          executor_(asio::get_associated_executor(handler_, conn_in.get_executor())),
          flows_{Flow{conn_to, conn_in}, Flow{conn_in, conn_to}} {}

    void begin() {
        // The splices are ours, not the event loop's, so neither socket may block; most are
        // non-blocking already from their first asynchronous operation.
        std::error_code ec;
        for (Flow& f : flows_)
            if (!ec && !f.from.native_non_blocking()) f.from.native_non_blocking(true, ec);
        starting_ = true;
        for (Flow& f : flows_) {
            if (ec)
                end(f, true);
            else
                pump(f);
        }
        starting_ = false;
        // Completing inside the initiating call would resume the waiting coroutine too early.
        if (running_ == 0) asio::post(executor_, [this] { complete(); });
    }

    // Moves bytes until the kernel has nothing more to give or take, then waits; ends the flow at
    // end of stream or on an error.
    void pump(Flow& f) {
        for (;;) {
            if (f.held > 0) {
                ssize_t put = ::splice(f.pipe.readEnd, nullptr, f.to.native_handle(), nullptr, f.held, kSpliceFlags);
                if (put > 0) {
                    f.held -= static_cast<size_t>(put);
                    continue;
                }
                if (put < 0 && errno == EINTR) continue;
                if (put < 0 && errno == EAGAIN) return wait(f, f.to, asio::socket_base::wait_write);
                return end(f, true);
            }
            if (!f.pipe && threadPipes().take(f.pipe)) return end(f, true);
            ssize_t got =
                ::splice(f.from.native_handle(), nullptr, f.pipe.writeEnd, nullptr, kSpliceBytes, kSpliceFlags);
            if (got > 0) {
                f.held = static_cast<size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) {
                // Nothing to read: the pipe is empty again, so an idle connection holds none.
                threadPipes().giveBack(f.pipe);
                return wait(f, f.from, asio::socket_base::wait_read);
            }
            if (got == 0) {
                std::error_code ignored;
                f.to.shutdown(asio::socket_base::shutdown_send, ignored);
            }
            return end(f, got != 0);
        }
    }

    void wait(Flow& f, asio::ip::tcp::socket& s, asio::socket_base::wait_type what) {
        s.async_wait(what, asio::bind_executor(executor_, [this, &f](const std::error_code& ec) {
                         if (ec)
                             end(f, true);
                         else
                             pump(f);
                     }));
    }

    void end(Flow& f, bool failed) {
        if (f.pipe) {
            // Bytes still held by the pipe make it unfit for another connection.
            if (f.held > 0)
                closePipe(f.pipe);
            else
                threadPipes().giveBack(f.pipe);
        }
        if (failed) {
            for (Flow& g : flows_) detail::stopStream(g.from);
        }
        if (--running_ == 0 && !starting_) complete();
    }

    void complete() {
        Handler handler = std::move(handler_);
        delete this;
        std::move(handler)();
    }

    Handler handler_;
    asio::associated_executor_t<Handler, asio::any_io_executor> executor_;
    Flow flows_[2];
    int running_ = 2;
    bool starting_ = false;
};

struct StartSpliceRelay {
    template <class Handler>
    void operator()(Handler&& handler, asio::ip::tcp::socket* conn_in, asio::ip::tcp::socket* conn_to) const {
        SpliceRelay<std::decay_t<Handler>>::start(std::forward<Handler>(handler), *conn_in, *conn_to);
    }
};

}  // namespace

asio::awaitable<void> SpliceWay::relay(asio::ip::tcp::socket& conn_in, asio::ip::tcp::socket& conn_to) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(StartSpliceRelay{}, asio::use_awaitable,
                                                                          &conn_in, &conn_to);
}
#endif

}  // namespace vq
