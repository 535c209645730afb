// One accepted connection: the backend dial within the tunnel's time limit, then the relay.
#include "tunnel/connection.hpp"

#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/format.hpp"
#include "tunnel/address.hpp"
#include "tunnel/relay.hpp"

namespace vq {
namespace {

using asio::ip::tcp;

// The time limit of one backend dial on `socket`, from the backend's `timeout` in whole seconds: 0 sets no
// limit of ours, a negative limit has already passed. When it runs out it cancels the wait pending on the
// socket, and each step of the dial that comes after finds it passed. A timer handler rather than a task of
// its own racing the dial: a dial that ends in time costs the timer and nothing else.
class TimeLimit {
public:
    TimeLimit(tcp::socket& socket, int32_t seconds) : socket_(socket), timer_(socket.get_executor()) {
        passed_ = seconds < 0;
        armed_ = seconds > 0;
        if (!armed_) return;
        timer_.expires_after(std::chrono::seconds(seconds));
        // A cancelled wait completes after the dial may have gone: that handler must not touch it.
        timer_.async_wait([this](const std::error_code& ec) {
            if (!ec) expire();
        });
    }
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

    bool passed() const { return passed_; }

    // Ends the timer. True while the handler of a limit that ran out just as the dial ended is still on its
    // way: it refers to this object, which must stay until it has run.
    bool stop() {
        if (armed_) due_ = timer_.cancel() == 0;
        armed_ = false;
        return due_ && !passed_;
    }

private:
    void expire() {
        passed_ = true;
        // The shutdown is for a dial that was between two waits: a step that got its answer just before
        // the limit ran out goes on, and the wait it starts next must end at once too.
        std::error_code ignored;
        socket_.cancel(ignored);
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    tcp::socket& socket_;
    asio::steady_timer timer_;
    bool passed_ = false;
    bool armed_ = false;
    bool due_ = false;
};

// Runs `attempt` under `limit`, unless it has passed already; asio::error::timed_out when it runs out first.
asio::awaitable<std::error_code> withinTimeLimit(TimeLimit& limit, asio::awaitable<std::error_code> attempt) {
    std::error_code ec;
    if (!limit.passed()) ec = co_await std::move(attempt);
    while (limit.stop()) co_await asio::post(asio::use_awaitable);
    co_return limit.passed() ? make_error_code(asio::error::timed_out) : ec;
}

std::error_code systemError(int code) { return {code, asio::error::get_system_category()}; }

// One address. The connect is made here rather than by Asio, whose asynchronous connect asks the socket once
// more before it waits for an answer that loopback never gives at once.
asio::awaitable<std::error_code> connectTo(tcp::socket& socket, const tcp::endpoint& at) {
    std::error_code ec;
    socket.open(at.protocol(), ec);
    // Through Asio, so that its own waits know the socket needs no switching over.
    if (!ec) socket.native_non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = socket.native_handle();
    // An interrupted connect goes on in the background, like one in progress.
    if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) == 0) co_return ec;
    if (errno != EINPROGRESS && errno != EINTR) co_return systemError(errno);
    co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    co_return systemError(failure);
}

// Tries each address in turn until one answers. An aborted connect means the time limit cancelled the
// dial, so no further address is tried; nor once the limit has passed while the name was looked up.
asio::awaitable<std::error_code> connectEach(tcp::socket& socket, std::vector<tcp::endpoint> endpoints,
                                             const TimeLimit& limit) {
    std::error_code ec = asio::error::not_found;
    for (const tcp::endpoint& at : endpoints) {
        if (limit.passed()) co_return asio::error::operation_aborted;
        std::error_code ignored;
        socket.close(ignored);
        ec = co_await connectTo(socket, at);
        if (!ec || ec == asio::error::operation_aborted) co_return ec;
    }
    co_return ec;
}

asio::awaitable<std::error_code> connectAny(tcp::socket& socket, HostPort target, const TimeLimit& limit) {
    std::error_code ec;
    asio::ip::address literal = asio::ip::make_address(target.host, ec);
    if (!ec) co_return co_await connectEach(socket, std::vector<tcp::endpoint>(1, {literal, target.port}), limit);
    // A host name: resolved at every dial, so a changed name record takes effect at once.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto found =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), tcp::resolver::numeric_service,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_return co_await connectEach(socket, std::vector<tcp::endpoint>(found.begin(), found.end()), limit);
}

void setNoDelay(tcp::socket& s) {
    // A relay must not hold small writes back; a socket that refuses the option still relays.
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<Status> dialTcp(tcp::socket& socket, std::string_view addressText, int32_t seconds) {
    Result<HostPort> target = splitHostPort(addressText);
    if (!target) co_return Error(Format("dial %s: %s", {addressText, target.error().text()}));
    TimeLimit limit(socket, seconds);
    std::error_code ec = co_await withinTimeLimit(limit, connectAny(socket, std::move(*target), limit));
    if (ec) co_return Error(Format("dial %s: %s", {addressText, ec.message()}));
    setNoDelay(socket);
    co_return Status{};
}

namespace {

// The connect and the handshake as one attempt; `stream` holds the connection once the connect is made,
// `failed` the reason of a failed handshake.
asio::awaitable<std::error_code> connectAndHandshake(tcp::socket& socket, HostPort target, const TimeLimit& limit,
                                                     SslPtr& ssl, std::optional<TlsStream>& stream, Status& failed) {
    std::error_code ec = co_await connectAny(socket, std::move(target), limit);
    if (ec) co_return ec;
    setNoDelay(socket);
    stream.emplace(socket, std::move(ssl));
    failed = co_await stream->handshake();
    co_return failed ? make_error_code(std::errc::protocol_error) : std::error_code{};
}

void closeQuietly(tcp::socket& s) {
    std::error_code ignored;
    s.close(ignored);
}

}  // namespace

asio::awaitable<Result<TlsStream>> dialTls(tcp::socket& socket, const ClientTls& tls, const TCPConnect& connect,
                                           std::string_view addressText) {
    Result<HostPort> target = splitHostPort(addressText);
    if (!target) co_return Error(Format("dial %s: %s", {addressText, target.error().text()}));
    Result<SslPtr> ssl = newClientSsl(tls, connect);
    if (!ssl) co_return Error(Format("dial %s: %s", {addressText, ssl.error().text()}));
    std::optional<TlsStream> stream;
    Status failed;
    TimeLimit limit(socket, connect.Timeout);
    std::error_code ec =
        co_await withinTimeLimit(limit, connectAndHandshake(socket, std::move(*target), limit, *ssl, stream, failed));
    if (ec == std::errc::protocol_error && failed)
        co_return Error(Format("dial %s: %s", {addressText, failed->text()}));
    if (ec) co_return Error(Format("dial %s: %s", {addressText, ec.message()}));
    co_return std::move(*stream);
}

namespace {

// Dials the tunnel's backend on `backend`, with TLS on it into `tls` when the tunnel has a client context
// (reporting again what building that context warned). A failure is warned here.
asio::awaitable<bool> dialBackend(const TunnelShared& shared, size_t loop, tcp::socket& backend,
                                  std::optional<TlsStream>& tls, Reporter& reporter) {
    const TCPConnect& side = shared.tunnel.Connect;
    const std::string target = hostAddress(side.Addr, side.Port);
    Status failed;
    if (shared.client.empty()) {
        failed = co_await dialTcp(backend, target, side.Timeout);
    } else {
        const ClientTls& context = shared.clientFor(loop);
        reporter.reportAll(loadReports(context.warnings, shared.tunnel.Name()));
        Result<TlsStream> dialled = co_await dialTls(backend, context, side, target);
        if (dialled)
            tls.emplace(std::move(*dialled));
        else
            failed = dialled.status();
    }
    if (failed)
        reporter.report(Report::warning("Failed to dial to backend server: %s.", {shared.tunnel.Name()}, failed));
    co_return !failed;
}

}  // namespace

// Both sockets live in this one frame, whatever the two sides speak: an idle connection keeps no other
// frame of its own than the relay's. The client connection has TCP_NODELAY from its listener already.
asio::awaitable<void> handleConn(tcp::socket conn, std::shared_ptr<const TunnelShared> shared, size_t loop,
                                 Reporter& reporter) {
    tcp::socket backend(conn.get_executor());
    std::optional<TlsStream> tlsBackend;
    const bool dialled = co_await dialBackend(*shared, loop, backend, tlsBackend, reporter);
    if (!dialled) co_return;
    if (shared->server.empty()) {
        if (tlsBackend)
            co_await pipeAndClose(conn, *tlsBackend);
        else
            co_await pipeAndClose(conn, backend);
        co_return;
    }
    // The client's handshake comes now that the backend is reached; a failed one closes both, the
    // backend first.
    SslPtr ssl(SSL_new(shared->serverFor(loop)));
    if (ssl) SSL_set_accept_state(ssl.get());
    std::optional<TlsStream> client;
    if (ssl) client.emplace(conn, std::move(ssl));
    bool accepted = client.has_value();
    if (accepted) {
        Status failed = co_await client->handshake();
        accepted = !failed;
    }
    if (!accepted) {
        closeQuietly(backend);
        closeQuietly(conn);
        co_return;
    }
    if (tlsBackend)
        co_await pipeAndClose(*client, *tlsBackend);
    else
        co_await pipeAndClose(*client, backend);
}

}  // namespace vq
