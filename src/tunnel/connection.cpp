// One accepted connection: the backend dial within the tunnel's time limit, then the relay.
#include "tunnel/connection.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "base/console.hpp"
#include "tunnel/address.hpp"
#include "tunnel/relay.hpp"

namespace vq {
namespace {

using asio::ip::tcp;

void setNoDelay(tcp::socket& s) {
    // A relay must not hold small writes back; a socket that refuses the option still relays.
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<std::error_code> connectTcp(tcp::socket& socket, HostPort target) {
    std::error_code ec;
    asio::ip::address literal = asio::ip::make_address(target.host, ec);
    if (!ec) {
        std::array<tcp::endpoint, 1> one{tcp::endpoint(literal, target.port)};
        co_await asio::async_connect(socket, one, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        // A host name: resolved at every dial, so a changed name record takes effect at once.
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto found =
            co_await resolver.async_resolve(target.host, std::to_string(target.port), tcp::resolver::numeric_service,
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) setNoDelay(socket);
    co_return ec;
}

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
    std::error_code ec = co_await withinTimeLimit(connectTcp(socket, std::move(*target)), seconds);
    if (ec) co_return Error(Format("dial %s: %s", {addressText, ec.message()}));
    co_return Status{};
}

asio::awaitable<void> handleConn(tcp::socket conn, std::shared_ptr<const Tunnel> tunnel, bool mono) {
    setNoDelay(conn);
    const TCPConnect& backendSide = tunnel->Connect;
    // The TLS dial of a backend side with `tls` set belongs here, making a TLS stream instead.
    tcp::socket backend(co_await asio::this_coro::executor);
    Status failed = co_await dialTcp(backend, hostAddress(backendSide.Addr, backendSide.Port), backendSide.Timeout);
    if (failed) {
        warn(mono, "Failed to dial to backend server: %s.", {tunnel->Name()}, failed);
        co_return;
    }
    // A listening side with certificates wraps `conn` here in its TLS stream, whose handshake runs
    // now that the backend is reached; a failed handshake closes both connections silently.
    pipeAndClose(co_await asio::this_coro::executor, std::move(conn), std::move(backend), asio::detached);
}

}  // namespace vq
