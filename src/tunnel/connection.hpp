// One accepted connection, its whole life: the backend dial within the tunnel's time limit, the client's
// TLS handshake, the relay, and its one way out (the backend closed, then the client).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/report.hpp"
#include "base/result.hpp"
#include "tls/tunnel_setup.hpp"
#include "tunnel/address.hpp"
#include "tunnel/cap.hpp"
#include "tunnel/endpoint.hpp"
#include "tunnel/proxy_header.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/splice_relay.hpp"

namespace vq::tunnel {

// What the accept told of a client beyond its socket: the client's address, and the listener's own
// when it listens on one address. A default (unspecified) one is looked up when it is needed.
struct AcceptedAddresses {
    asio::ip::tcp::endpoint peer;
    asio::ip::tcp::endpoint local;
};

// Owns both endpoints of the connection, its timers and its relay, and runs on the executor of the
// client's socket (its event loop, or a strand of its own). Every operation under way holds it, so it
// goes once its last one has run: the dial's coroutine, a timer's handler or a wait of its relay.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `place` is the connection's in its tunnel's cap, given back when it closes; `lease` is held for as
    // long as the connection lives (a count of open connections, say).
    Connection(asio::ip::tcp::socket client, std::shared_ptr<const tls::TunnelShared> shared, Reporter& reporter,
               CapPlace place = {}, std::shared_ptr<void> lease = {}, AcceptedAddresses accepted = {});
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Dials the tunnel's backend, and over TLS completes the client handshake of the backend side's
    // context, the two together within the time limit of the backend's `timeout` in whole seconds: 0
    // sets no limit of ours, a negative limit has already passed (nothing is tried), and a dial that runs
    // out of time is cancelled and fails as timed out. Host names are resolved now, every address tried
    // in turn; the socket gets TCP_NODELAY. With the backend side's `proxy-protocol`, the header goes
    // first once the socket is connected: over TLS with the ClientHello in its send; over TCP with the
    // client's first bytes, or alone as soon as the relay finds the client has sent nothing yet. The
    // error names the address.
    asio::awaitable<Status> dialBackend();

    // The connection's life until the relay runs: the backend dial (after showing again what building
    // the backend side's TLS context warned), or "Failed to dial to backend server: %s." and the client
    // dropped unanswered; on a TLS listener the client's handshake, whose failure closes both without a
    // word; then the relay, which goes on without this coroutine and closes both when it is over. On a
    // TLS listener the client has the listening side's handshake seconds from now to complete its
    // handshake, the dial included; a client that has not is dropped, both connections closed without
    // a word and nothing written to either. The relay is closed once nothing has moved either way for
    // the backend side's idle seconds.
    // With the listening side's `proxy-protocol`, the client's PROXY protocol header comes first, before
    // anything else is done (TLS listener or not) and within the handshake seconds: without a
    // well-formed one in time the client is dropped without a word, nothing dialled. A v2 header to the
    // backend from a TLS listener carries what the client's handshake told, so there the client's
    // handshake comes before the dial.
    asio::awaitable<void> open();

private:
    // The dial's time limit: a timer handler rather than a task of its own racing the dial, so that a dial
    // that ends in time costs the timer and nothing else. The limit counts from its start, but its timer is
    // set only before the dial's first wait: a dial that never waits (loopback, mostly) costs no timer.
    void startDialLimit(int32_t seconds);
    void armDialLimit();
    // Calls `due` when the timer runs out, unless it was cancelled or set anew first.
    void whenDue(asio::steady_timer& timer, void (Connection::*due)());
    void dialLimitDue();
    void dialRanOut();
    void endDialLimit();
    asio::awaitable<std::error_code> connectAny(HostPort target);
    asio::awaitable<std::error_code> connectEach(std::vector<asio::ip::tcp::endpoint> endpoints);
    asio::awaitable<bool> acceptClient();
    // The client's handshake, which ends the handshake deadline: whether it succeeded in time.
    asio::awaitable<bool> handshakeInTime();
    // Takes the client's PROXY protocol header off the socket, not a byte past its end: the stream's
    // first bytes stay there for the TLS handshake or the relay. False for no well-formed header.
    asio::awaitable<bool> takeProxyHeader();
    // Waits until the client has bytes (or its end); false when the wait failed or the deadline passed.
    asio::awaitable<bool> clientReadable();
    // The header for the backend: the client's addresses (from its own header where that had them),
    // and over a TLS listener what the client's handshake told.
    ProxyHeader backendHeader() const;
    // Puts the header first on the backend's way: collected before the ClientHello over TLS; over TCP
    // the relay's lead, which leaves with the client's first bytes.
    Status sendProxyHeader(int version);
    void startHandshakeDeadline(int32_t seconds);
    void handshakeRanOut();
    // Relays the client and the backend, then closes them.
    void pipeAndClose();
    // Sets the deadline for the relay's idleness anew: at the idle seconds after bytes last moved, or
    // none when no idle limit applies (both directions flowing, without `idle-timeout`).
    void watchIdleness();
    void idlenessDue();
    // When the relay counts as idle if nothing moves before, or none.
    std::optional<RelayBase::Clock::time_point> idleUntil() const;
    // The one way out: the backend connection closed, then the client connection.
    void close();

    std::shared_ptr<const tls::TunnelShared> shared_;
    Reporter& reporter_;
    Endpoint client_;
    Endpoint backend_;
    CapPlace place_;
    // The connection's clocks, timer handlers rather than tasks racing what they limit, so that what ends
    // in time costs a timer and nothing else: the dial's limit, and the deadline of the client's
    // handshake, which serves the relay's idleness once the handshake is done.
    asio::steady_timer dialLimit_;
    asio::steady_timer deadline_;
    asio::steady_timer::time_point dialDue_;  // when the limit runs out
    bool dialling_ = false;                   // the limit runs
    bool dialArmed_ = false;                  // its timer is set
    bool dialPassed_ = false;                 // the limit ran out, or had passed already
    bool dialled_ = false;                    // the dial is over
    bool handshaking_ = false;                // the handshake's deadline runs
    bool dropped_ = false;                    // the handshake's deadline ran out
    bool closed_ = false;
    RelayBase* relaying_ = nullptr;  // the relay, once it runs
    AcceptedAddresses accepted_;
    std::optional<ProxyHeader> proxied_;  // the header the client began with
    std::string backendLead_;             // the header for a backend without TLS, until the relay has it
#if VQ_HAVE_SPLICE
    std::variant<std::monostate, CopyRelay, SpliceRelay> relay_;
#else
    std::variant<std::monostate, CopyRelay> relay_;
#endif
    std::shared_ptr<void> lease_;
};

// The body of one connection task: makes the connection object and opens it. It returns once the relay
// runs, or the connection is over before that; the connection holds `lease` until it is over.
asio::awaitable<void> handleConn(asio::ip::tcp::socket conn, std::shared_ptr<const tls::TunnelShared> shared,
                                 Reporter& reporter, CapPlace place = {}, std::shared_ptr<void> lease = {},
                                 AcceptedAddresses accepted = {});

}  // namespace vq::tunnel
