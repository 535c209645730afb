// The plain TCP pieces of the relay: the TCP half-close and the zero-copy splice(2) direction.
#include "tunnel/relay.hpp"

#include <fcntl.h>

#include <asio/write.hpp>
#include <cerrno>

#include "tunnel/pipes.hpp"

namespace vq {

asio::awaitable<void> StreamKind<asio::ip::tcp::socket>::endSend(asio::ip::tcp::socket& s) {
    std::error_code ignored;
    s.shutdown(asio::socket_base::shutdown_send, ignored);
    co_return;
}

size_t StreamKind<asio::ip::tcp::socket>::readNow(asio::ip::tcp::socket& s, asio::mutable_buffer into,
                                                  std::error_code& ec) {
    // In non-blocking mode a read that finds nothing fails with would_block instead of waiting.
    if (!s.non_blocking()) s.non_blocking(true, ec);
    return ec ? 0 : s.read_some(into, ec);
}

asio::awaitable<std::error_code> StreamKind<asio::ip::tcp::socket>::writeAll(asio::ip::tcp::socket& s,
                                                                             asio::const_buffer data) {
    // Most writes fit into the socket's buffer at once and need no trip through the event loop, which
    // would hand the connection to another thread for every buffer.
    std::error_code ec;
    if (!s.non_blocking()) s.non_blocking(true, ec);
    size_t n = ec ? 0 : s.write_some(data, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    data += n;
    ec = {};
    if (data.size() > 0) co_await asio::async_write(s, data, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

#if VQ_HAVE_SPLICE
namespace {

std::error_code lastError() { return {errno, asio::error::get_system_category()}; }

// Bytes asked of one splice: the default capacity of a pipe.
constexpr size_t kSpliceBytes = 64 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

}  // namespace

asio::awaitable<void> SpliceWay::move(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::error_code ec = co_await spliceUntilEnd(from, to);
    if (ec) detail::stopBoth(from, to);
}

asio::awaitable<std::error_code> SpliceWay::spliceUntilEnd(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::error_code ec;
    from.native_non_blocking(true, ec);
    if (!ec) to.native_non_blocking(true, ec);
    if (ec) co_return ec;
    const int source = from.native_handle();
    const int sink = to.native_handle();
    Pipe pipe;
    for (;;) {
        // A process out of descriptors cannot make a pipe; the direction then goes on through user
        // space rather than failing a connection that works. The pipe is empty here, so no byte is
        // held back by the switch.
        if (!pipe && threadPipes().take(pipe)) {
            co_await CopyWay::move(from, to);
            co_return std::error_code{};
        }
        ssize_t got = ::splice(source, nullptr, pipe.writeEnd, nullptr, kSpliceBytes, kSpliceFlags);
        if (got == 0) {
            threadPipes().giveBack(pipe);
            co_await StreamKind<asio::ip::tcp::socket>::endSend(to);
            co_return std::error_code{};
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) {
                ec = lastError();
                threadPipes().giveBack(pipe);
                co_return ec;
            }
            // Nothing to read: the pipe is empty again, so an idle connection holds none.
            threadPipes().giveBack(pipe);
            co_await from.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ec;
            continue;
        }
        for (size_t left = static_cast<size_t>(got); left > 0;) {
            ssize_t put = ::splice(pipe.readEnd, nullptr, sink, nullptr, left, kSpliceFlags);
            if (put > 0) {
                left -= static_cast<size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno == EAGAIN) {
                co_await to.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) continue;
            } else {
                ec = put < 0 ? lastError() : make_error_code(asio::error::broken_pipe);
            }
            // Bytes still held by the pipe make it unfit for another connection.
            closePipe(pipe);
            co_return ec;
        }
    }
}
#endif

}  // namespace vq
