// One accepted connection, its whole life: the backend dial within the tunnel's time limit, the client's
// TLS handshake, the relay, and its one way out.
#include "tunnel/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "tunnel/keepalive.hpp"

namespace vq {
namespace {

using asio::ip::tcp;

std::error_code systemError(int code) { return {code, asio::error::get_system_category()}; }

// Whether the socket's connect has its answer: the socket is writable, or failed.
bool connectAnswered(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1;
}

// The answer of a connect that has one.
std::error_code connectOutcome(int fd) {
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    return systemError(failure);
}

// Begins the connect to one address: its outcome when the socket has it already, nothing while it is on
// its way. The connect is made here rather than by Asio, whose asynchronous connect always waits for the
// reactor: on loopback, and often beyond, the handshake is over by the time connect returns, and the
// socket says so without a wait (nor the rearming for writability that a wait costs under epoll).
std::optional<std::error_code> startConnect(tcp::socket& socket, const tcp::endpoint& at) {
    std::error_code ec;
    socket.open(at.protocol(), ec);
    // Through Asio, so that its own waits know the socket needs no switching over.
    if (!ec) socket.native_non_blocking(true, ec);
    if (ec) return ec;
    const int fd = socket.native_handle();
    // An interrupted connect goes on in the background, like one in progress.
    if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) == 0) return ec;
    if (errno != EINPROGRESS && errno != EINTR) return systemError(errno);
    if (connectAnswered(fd)) return connectOutcome(fd);
    return std::nullopt;
}

// The rest of a connect under way.
asio::awaitable<std::error_code> finishConnect(tcp::socket& socket) {
    const int fd = socket.native_handle();
    // Asio registers the socket when it is opened, still closed and so reported writable; on a loop of
    // several threads that readiness can reach the wait after the connect has begun. Only the socket
    // itself tells that the connect has its answer.
    std::error_code ec;
    do {
        co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
    } while (!connectAnswered(fd));
    co_return connectOutcome(fd);
}

void setNoDelay(tcp::socket& s) {
    // A relay must not hold small writes back; a socket that refuses the option still relays.
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

Connection::Connection(tcp::socket client, std::shared_ptr<const TunnelShared> shared, size_t loop, Reporter& reporter,
                       CapPlace place, std::shared_ptr<void> lease)
    : shared_(std::move(shared)),
      loop_(loop),
      reporter_(reporter),
      client_(std::move(client)),
      backend_(tcp::socket(client_.socket.get_executor())),
      place_(std::move(place)),
      dialLimit_(client_.socket.get_executor()),
      deadline_(client_.socket.get_executor()),
      lease_(std::move(lease)) {}

asio::awaitable<void> handleConn(tcp::socket conn, std::shared_ptr<const TunnelShared> shared, size_t loop,
                                 Reporter& reporter, CapPlace place, std::shared_ptr<void> lease) {
    auto connection = std::make_shared<Connection>(std::move(conn), std::move(shared), loop, reporter, std::move(place),
                                                   std::move(lease));
    co_await connection->open();
}

// The client connection has TCP_NODELAY from its listener already.
asio::awaitable<void> Connection::open() {
    const bool tlsClient = !shared_->server.empty();
    setKeepAlive(client_.socket, shared_->tunnel.Listen.KeepAlive);
    if (tlsClient) startHandshakeDeadline(shared_->tunnel.Listen.handshakeSeconds());
    if (!shared_->client.empty())
        reporter_.reportAll(loadReports(shared_->clientFor(loop_).warnings, shared_->tunnel.Name()));
    const Status failed = co_await dialBackend();
    dialled_ = true;
    // A client dropped at its deadline goes without a word, whatever became of the dial.
    if (dropped_) co_return close();
    if (failed) {
        reporter_.report(Report::warning("Failed to dial to backend server: %s.", {shared_->tunnel.Name()}, failed));
        co_return close();
    }
    // The client's handshake comes now that the backend is reached.
    if (tlsClient) {
        const bool accepted = co_await acceptClient();
        handshaking_ = false;
        deadline_.cancel();
        if (!accepted || dropped_) co_return close();
    }
    pipeAndClose();
}

asio::awaitable<Status> Connection::dialBackend() {
    const TCPConnect& side = shared_->tunnel.Connect;
    const std::string target = hostAddress(side.Addr, side.Port);
    Result<HostPort> where = splitHostPort(target);
    if (!where) co_return Error(Format("dial %s: %s", {target, where.error().text()}));
    SslPtr ssl;
    if (!shared_->client.empty()) {
        Result<SslPtr> made = newClientSsl(shared_->clientFor(loop_), side);
        if (!made) co_return Error(Format("dial %s: %s", {target, made.error().text()}));
        ssl = std::move(*made);
    }
    startDialLimit(side.Timeout);
    std::error_code ec;
    if (!dialPassed_) ec = co_await connectAny(std::move(*where));
    Status handshakeFailed;
    if (!ec) {
        setNoDelay(backend_.socket);
        setKeepAlive(backend_.socket, side.KeepAlive);
        if (ssl) {
            backend_.tls.emplace(backend_.socket, std::move(ssl));
            armDialLimit();
            handshakeFailed = co_await backend_.tls->handshake();
        }
    }
    endDialLimit();
    if (dialPassed_)
        ec = make_error_code(asio::error::timed_out);
    else if (handshakeFailed)
        co_return Error(Format("dial %s: %s", {target, handshakeFailed->text()}));
    if (ec) co_return Error(Format("dial %s: %s", {target, ec.message()}));
    co_return Status{};
}

void Connection::startDialLimit(int32_t seconds) {
    dialPassed_ = seconds < 0;
    if (seconds <= 0) return;
    dialling_ = true;
    dialDue_ = asio::steady_timer::clock_type::now() + std::chrono::seconds(seconds);
}

void Connection::armDialLimit() {
    if (!dialling_ || dialArmed_) return;
    dialArmed_ = true;
    dialLimit_.expires_at(dialDue_);
    whenDue(dialLimit_, &Connection::dialLimitDue);
}

void Connection::whenDue(asio::steady_timer& timer, void (Connection::*due)()) {
    timer.async_wait([self = shared_from_this(), due](const std::error_code& ec) {
        if (!ec) (self.get()->*due)();
    });
}

void Connection::dialLimitDue() {
    // A limit that runs out just as the dial ends finds it over, and leaves the socket alone.
    if (dialling_) dialRanOut();
}

void Connection::dialRanOut() {
    dialPassed_ = true;
    // The shutdown is for a dial that was between two waits: a step that got its answer just before the
    // limit ran out goes on, and the wait it starts next must end at once too.
    std::error_code ignored;
    backend_.socket.cancel(ignored);
    backend_.socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void Connection::endDialLimit() {
    dialling_ = false;
    if (dialArmed_) dialLimit_.cancel();
}

asio::awaitable<std::error_code> Connection::connectAny(HostPort target) {
    std::error_code ec;
    asio::ip::address literal = asio::ip::make_address(target.host, ec);
    if (!ec) co_return co_await connectEach(std::vector<tcp::endpoint>(1, {literal, target.port}));
    // A host name: resolved at every dial, so a changed name record takes effect at once.
    armDialLimit();
    tcp::resolver resolver(backend_.socket.get_executor());
    auto found =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), tcp::resolver::numeric_service,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    co_return co_await connectEach(std::vector<tcp::endpoint>(found.begin(), found.end()));
}

// Tries each address in turn until one answers. An aborted connect means the time limit cancelled the
// dial, so no further address is tried; nor once the limit has passed while the name was looked up.
asio::awaitable<std::error_code> Connection::connectEach(std::vector<tcp::endpoint> endpoints) {
    std::error_code ec = asio::error::not_found;
    for (const tcp::endpoint& at : endpoints) {
        if (dialPassed_) co_return asio::error::operation_aborted;
        backend_.close();
        if (std::optional<std::error_code> now = startConnect(backend_.socket, at)) {
            ec = *now;
        } else {
            armDialLimit();
            ec = co_await finishConnect(backend_.socket);
        }
        if (!ec || ec == asio::error::operation_aborted) co_return ec;
    }
    co_return ec;
}

asio::awaitable<bool> Connection::acceptClient() {
    SslPtr ssl(SSL_new(shared_->serverFor(loop_)));
    if (!ssl) co_return false;
    SSL_set_accept_state(ssl.get());
    client_.tls.emplace(client_.socket, std::move(ssl));
    const Status failed = co_await client_.tls->handshake();
    co_return !failed;
}

void Connection::startHandshakeDeadline(int32_t seconds) {
    handshaking_ = true;
    deadline_.expires_after(std::chrono::seconds(seconds));
    whenDue(deadline_, &Connection::handshakeRanOut);
}

void Connection::handshakeRanOut() {
    // A deadline that runs out just as the handshake ends finds it over.
    if (!handshaking_) return;
    dropped_ = true;
    // Whatever waits now, the dial or the client's handshake, ends at once and open() closes both. The
    // sockets stay open until then: a descriptor closed under a wait could be another connection's by
    // the time the wait's step runs. Shutting the client's reading side ends a wait that had completed
    // already and is yet to run, and sends nothing.
    if (!dialled_) dialRanOut();
    std::error_code ignored;
    client_.socket.cancel(ignored);
    client_.socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

void Connection::pipeAndClose() {
    const RelayBase::Over over = [](void* self) { static_cast<Connection*>(self)->close(); };
    const RelayBase::Over halfway = [](void* self) { static_cast<Connection*>(self)->watchIdleness(); };
#if VQ_HAVE_SPLICE
    if (!client_.tls && !backend_.tls) {
        relaying_ = &relay_.emplace<SpliceRelay>(client_, backend_);
        static_cast<SpliceRelay*>(relaying_)->start(weak_from_this(), over, halfway);
        return watchIdleness();
    }
#endif
    relaying_ = &relay_.emplace<CopyRelay>(client_, backend_);
    static_cast<CopyRelay*>(relaying_)->start(weak_from_this(), over, halfway);
    watchIdleness();
}

std::optional<RelayBase::Clock::time_point> Connection::idleUntil() const {
    const int32_t seconds = shared_->tunnel.Connect.idleSeconds(relaying_->halfOver());
    if (seconds <= 0) return std::nullopt;
    return relaying_->lastMoved() + std::chrono::seconds(seconds);
}

void Connection::watchIdleness() {
    const auto until = idleUntil();
    if (closed_ || !until) return;
    // A new expiry cancels the wait for the old one.
    deadline_.expires_at(*until);
    whenDue(deadline_, &Connection::idlenessDue);
}

void Connection::idlenessDue() {
    const auto until = idleUntil();
    if (closed_ || !until) return;
    // Bytes that moved since the deadline was set move it on.
    if (RelayBase::Clock::now() < *until) return watchIdleness();
    relaying_->stop(make_error_code(asio::error::timed_out));
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    dialLimit_.cancel();
    deadline_.cancel();
    backend_.close();
    client_.close();
    place_.release();
}

}  // namespace vq
