// One accepted connection: the backend dial within the tunnel's time limit, then the relay.
#include "tunnel/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "base/console.hpp"
#include "tunnel/address.hpp"
#include "tunnel/relay.hpp"

namespace vq {
namespace {

using asio::ip::tcp;

// Tries each address in turn until one answers. The socket is opened here rather than by Asio's
// range connect, which reports a socket that cannot be opened (out of descriptors, say) as an
// aborted operation; an aborted connect means the time limit cancelled the dial, so no further
// address is tried.
asio::awaitable<std::error_code> connectEach(tcp::socket& socket, std::vector<tcp::endpoint> endpoints) {
    std::error_code ec = asio::error::not_found;
    for (const tcp::endpoint& at : endpoints) {
        std::error_code ignored;
        socket.close(ignored);
        socket.open(at.protocol(), ec);
        if (ec) co_return ec;
        co_await socket.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec || ec == asio::error::operation_aborted) co_return ec;
    }
    co_return ec;
}

asio::awaitable<std::error_code> connectAny(tcp::socket& socket, HostPort target) {
    std::error_code ec;
    asio::ip::address literal = asio::ip::make_address(target.host, ec);
    if (!ec) co_return co_await connectEach(socket, std::vector<tcp::endpoint>(1, {literal, target.port}));
    // A host name: resolved at every dial, so a changed name record takes effect at once.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto found =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), tcp::resolver::numeric_service,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_return co_await connectEach(socket, std::vector<tcp::endpoint>(found.begin(), found.end()));
}

void setNoDelay(tcp::socket& s) {
    // A relay must not hold small writes back; a socket that refuses the option still relays.
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<std::error_code> withinTimeLimit(asio::awaitable<std::error_code> attempt, int32_t seconds) {
    if (seconds < 0) co_return make_error_code(asio::error::timed_out);
    if (seconds == 0) {
        std::error_code ec = co_await std::move(attempt);
        co_return ec;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::seconds(seconds));
    auto [order, thrown, result, timerResult] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(attempt), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timerResult;
    if (order[0] == 1) co_return make_error_code(asio::error::timed_out);
    if (thrown) co_return make_error_code(asio::error::operation_aborted);
    co_return result;
}

asio::awaitable<Status> dialTcp(tcp::socket& socket, std::string_view addressText, int32_t seconds) {
    Result<HostPort> target = splitHostPort(addressText);
    if (!target) co_return Error(Format("dial %s: %s", {addressText, target.error().text()}));
    std::error_code ec = co_await withinTimeLimit(connectAny(socket, std::move(*target)), seconds);
    if (ec) co_return Error(Format("dial %s: %s", {addressText, ec.message()}));
    setNoDelay(socket);
    co_return Status{};
}

namespace {

// The connect and the handshake as one attempt; `stream` holds the connection once the connect is made,
// `failed` the reason of a failed handshake.
asio::awaitable<std::error_code> connectAndHandshake(tcp::socket& socket, HostPort target, SslPtr& ssl,
                                                     std::optional<TlsStream>& stream, Status& failed) {
    std::error_code ec = co_await connectAny(socket, std::move(target));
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
    std::error_code ec = co_await withinTimeLimit(connectAndHandshake(socket, std::move(*target), *ssl, stream, failed),
                                                  connect.Timeout);
    if (ec == std::errc::protocol_error && failed)
        co_return Error(Format("dial %s: %s", {addressText, failed->text()}));
    if (ec) co_return Error(Format("dial %s: %s", {addressText, ec.message()}));
    co_return std::move(*stream);
}

namespace {

// Dials the tunnel's backend on `backend`, with TLS on it into `tls` when the tunnel has a client context
// (showing again what building that context warned). A failure is warned here.
asio::awaitable<bool> dialBackend(const TunnelShared& shared, size_t loop, tcp::socket& backend,
                                  std::optional<TlsStream>& tls, bool mono) {
    const TCPConnect& side = shared.tunnel.Connect;
    const std::string target = hostAddress(side.Addr, side.Port);
    Status failed;
    if (shared.client.empty()) {
        failed = co_await dialTcp(backend, target, side.Timeout);
    } else {
        const ClientTls& context = shared.clientFor(loop);
        showWarnings(context.warnings, shared.tunnel.Name(), mono);
        Result<TlsStream> dialled = co_await dialTls(backend, context, side, target);
        if (dialled)
            tls.emplace(std::move(*dialled));
        else
            failed = dialled.status();
    }
    if (failed) warn(mono, "Failed to dial to backend server: %s.", {shared.tunnel.Name()}, failed);
    co_return !failed;
}

}  // namespace

// Both sockets live in this one frame, whatever the two sides speak: an idle connection keeps no other
// frame of its own than the relay's.
asio::awaitable<void> handleConn(tcp::socket conn, std::shared_ptr<const TunnelShared> shared, size_t loop, bool mono) {
    setNoDelay(conn);
    tcp::socket backend(conn.get_executor());
    std::optional<TlsStream> tlsBackend;
    const bool dialled = co_await dialBackend(*shared, loop, backend, tlsBackend, mono);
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
