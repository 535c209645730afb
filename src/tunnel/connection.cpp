// One accepted connection, its whole life: the backend dial within the tunnel's time limit, the client's
// TLS handshake, the relay, and its one way out.
#include "tunnel/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/format.hpp"
#include "tls/session_facts.hpp"
#include "tunnel/keepalive.hpp"

namespace vq::tunnel {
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

// The answer of a connect just begun, if it has one: a socket with a peer is connected, which is one
// call where the readiness and the error would be two; one without has failed (its error says why)
// or is still on its way.
std::optional<std::error_code> earlyConnectOutcome(int fd) {
    sockaddr_storage peer;
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return std::error_code();
    if (errno != ENOTCONN) return systemError(errno);
    if (std::error_code failed = connectOutcome(fd)) return failed;
    return std::nullopt;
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
    return earlyConnectOutcome(fd);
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

// Bytes looked at in one go for a client's PROXY protocol header: a v1 line whole, and a v2 header
// with the TLVs balancers usually add.
constexpr size_t kHeaderPeek = 256;

// An IPv4 client of a listener on every IPv6 and IPv4 address is an IPv4 client.
tcp::endpoint unmapped(const tcp::endpoint& e) {
    const asio::ip::address a = e.address();
    if (!a.is_v6() || !a.to_v6().is_v4_mapped()) return e;
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), e.port()};
}

bool known(const tcp::endpoint& e) { return !e.address().is_unspecified() || e.port() != 0; }

void setNoDelay(tcp::socket& s) {
    // A relay must not hold small writes back; a socket that refuses the option still relays.
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

Connection::Connection(tcp::socket client, std::shared_ptr<const tls::TunnelShared> shared, Reporter& reporter,
                       CapPlace place, std::shared_ptr<void> lease, AcceptedAddresses accepted)
    : shared_(std::move(shared)),
      reporter_(reporter),
      client_(std::move(client)),
      backend_(tcp::socket(client_.socket.get_executor())),
      place_(std::move(place)),
      dialLimit_(client_.socket.get_executor()),
      deadline_(client_.socket.get_executor()),
      accepted_(accepted),
      lease_(std::move(lease)) {}

asio::awaitable<void> handleConn(tcp::socket conn, std::shared_ptr<const tls::TunnelShared> shared, Reporter& reporter,
                                 CapPlace place, std::shared_ptr<void> lease, AcceptedAddresses accepted) {
    auto connection = std::make_shared<Connection>(std::move(conn), std::move(shared), reporter, std::move(place),
                                                   std::move(lease), accepted);
    co_await connection->open();
}

// The client connection has TCP_NODELAY from its listener already.
asio::awaitable<void> Connection::open() {
    const model::TCPListen& listen = shared_->tunnel.Listen;
    const bool tlsClient = shared_->server != nullptr;
    setKeepAlive(client_.socket, listen.KeepAlive);
    if (tlsClient || listen.ProxyProtocol) startHandshakeDeadline(listen.handshakeSeconds());
    if (listen.ProxyProtocol) {
        const bool taken = co_await takeProxyHeader();
        if (!taken || dropped_) co_return close();
        if (!tlsClient) {
            handshaking_ = false;
            deadline_.cancel();
        }
    }
    // A v2 header tells the backend what the client's handshake told, so that handshake comes first.
    const bool handshakeFirst = tlsClient && shared_->backendProxyVersion == 2;
    if (handshakeFirst && !co_await handshakeInTime()) co_return close();
    if (shared_->client) reporter_.reportAll(loadReports(shared_->client->warnings, shared_->tunnel.Name()));
    const Status failed = co_await dialBackend();
    dialled_ = true;
    // A client dropped at its deadline goes without a word, whatever became of the dial.
    if (dropped_) co_return close();
    if (failed) {
        reporter_.report(Report::warning("Failed to dial to backend server: %s.", {shared_->tunnel.Name()}, failed));
        co_return close();
    }
    // The client's handshake comes now that the backend is reached.
    if (tlsClient && !handshakeFirst && !co_await handshakeInTime()) co_return close();
    pipeAndClose();
}

asio::awaitable<bool> Connection::handshakeInTime() {
    const bool accepted = co_await acceptClient();
    handshaking_ = false;
    deadline_.cancel();
    co_return accepted && !dropped_;
}

asio::awaitable<Status> Connection::dialBackend() {
    const model::TCPConnect& side = shared_->tunnel.Connect;
    const std::string target = hostAddress(side.Addr, side.Port);
    Result<HostPort> where = splitHostPort(target);
    if (!where) co_return Error(Format("dial %s: %s", {target, where.error().text()}));
    tls::SslPtr ssl;
    if (shared_->client) {
        Result<tls::SslPtr> made = newClientSsl(*shared_->client, side);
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
        if (ssl) backend_.tls.emplace(backend_.socket, std::move(ssl));
        if (shared_->backendProxyVersion > 0) handshakeFailed = sendProxyHeader(shared_->backendProxyVersion);
        if (backend_.tls && !handshakeFailed) {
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
    // The library sets up its buffers (about 40 KiB) at the handshake's first step: a client that
    // connects and stays silent holds none of them while it waits.
    char first = 0;
    for (;;) {
        const ssize_t seen = receiveNow(client_.socket.native_handle(), &first, 1, MSG_PEEK);
        if (seen > 0) break;
        if (seen == 0 || !wouldBlock(errno) || !co_await clientReadable()) co_return false;
    }
    tls::SslPtr ssl(SSL_new(shared_->server.get()));
    if (!ssl) co_return false;
    SSL_set_accept_state(ssl.get());
    client_.tls.emplace(client_.socket, std::move(ssl));
    const Status failed = co_await client_.tls->handshake();
    co_return !failed;
}

asio::awaitable<bool> Connection::takeProxyHeader() {
    const int fd = client_.socket.native_handle();
    std::string bytes;  // the header's bytes taken so far, then those looked at beyond them
    size_t taken = 0;
    for (ProxyRead read = readProxyHeader({});;) {
        // Looked at, not taken: only the header's own bytes leave the socket.
        bytes.resize(std::max(kHeaderPeek, read.length));
        const ssize_t seen = receiveNow(fd, bytes.data() + taken, bytes.size() - taken, MSG_PEEK);
        if (seen < 0 && wouldBlock(errno)) {
            if (!co_await clientReadable()) co_return false;
            continue;
        }
        if (seen <= 0) co_return false;
        read = readProxyHeader(std::string_view(bytes).substr(0, taken + static_cast<size_t>(seen)));
        if (read.state == ProxyRead::State::Invalid) co_return false;
        // Every byte of a header still partial is the header's.
        const size_t take = read.state == ProxyRead::State::Complete ? read.length - taken : static_cast<size_t>(seen);
        if (receiveNow(fd, bytes.data() + taken, take) != static_cast<ssize_t>(take)) co_return false;
        taken += take;
        if (read.state == ProxyRead::State::Complete) {
            proxied_ = std::move(read.header);
            co_return true;
        }
    }
}

asio::awaitable<bool> Connection::clientReadable() {
    std::error_code ec;
    co_await client_.socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && !dropped_;
}

ProxyHeader Connection::backendHeader() const {
    ProxyHeader header;
    if (proxied_ && proxied_->addresses) {
        header.addresses = proxied_->addresses;
    } else {
        std::error_code ec;
        const tcp::endpoint peer = known(accepted_.peer) ? accepted_.peer : client_.socket.remote_endpoint(ec);
        const tcp::endpoint local = known(accepted_.local) ? accepted_.local : client_.socket.local_endpoint(ec);
        if (!ec) header.addresses = ProxyAddresses{unmapped(peer), unmapped(local)};
    }
    if (client_.tls) {
        const tls::SessionFacts facts = tls::sessionFacts(client_.tls->ssl());
        header.alpn = facts.alpn;
        header.authority = facts.serverName;
        ProxySsl& ssl = header.ssl.emplace();
        ssl.client = kProxyClientSsl;
        if (facts.certificate) ssl.client |= kProxyClientCertSess;
        if (facts.certificate && !facts.resumed) ssl.client |= kProxyClientCertConn;
        ssl.verify = facts.verified ? 0 : 1;
        ssl.version = facts.version;
        ssl.commonName = facts.commonName;
    }
    return header;
}

Status Connection::sendProxyHeader(int version) {
    std::string header = writeProxyHeader(version, backendHeader());
    if (!backend_.tls) {
        backendLead_ = std::move(header);
        return std::nullopt;
    }
    if (backend_.tls->collect(header.data(), header.size())) return std::nullopt;
    return Error(std::error_code(ENOMEM, std::system_category()).message());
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
        relaying_->leadWith(std::move(backendLead_));
        static_cast<SpliceRelay*>(relaying_)->start(weak_from_this(), over, halfway);
        return watchIdleness();
    }
#endif
    relaying_ = &relay_.emplace<CopyRelay>(client_, backend_);
    relaying_->leadWith(std::move(backendLead_));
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

}  // namespace vq::tunnel
