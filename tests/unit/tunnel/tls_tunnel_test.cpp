// Tunnels with TLS on either side, run by the tunnel task itself on loopback: both directions with their
// ends passed on, the client's handshake after the dial, failures that end a connection, the backend
// dials' resumption of the backend's sessions, and the start checks of a tunnel's TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/detached.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "support/certs.hpp"
#include "support/reports.hpp"
#include "support/tls_peers.hpp"
#include "sync.hpp"
#include "tls/keypair.hpp"
#include "tls/tunnel_setup.hpp"
#include "tunnel/listener.hpp"

namespace {

using namespace vqtest;
using vq::tls::SslCtxPtr;

vq::model::CertKeyPair serverPair() {
    const auto& pki = testPki();
    return {.CertFile = "server.crt",
            .CertPem = pki.server.certPem() + pki.intermediate.certPem(),
            .KeyPem = pki.server.keyPkcs8Pem()};
}

vq::model::CertItem rootItem() { return {"root.crt", testPki().root.certPem()}; }

// Left at OpenSSL's client defaults: the peer's certificate is not verified, so no roots are
// loaded, and there is no certificate to offer, which the failed-handshake test relies on.
SslCtxPtr plainClientContext() { return SslCtxPtr(SSL_CTX_new(TLS_client_method())); }

SslCtxPtr backendContext(const TestCert& leaf, const std::string& chain) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    vq::Result<vq::tls::KeyPair> pair = vq::tls::X509KeyPair(leaf.certPem() + chain, leaf.keyPkcs8Pem(), "");
    EXPECT_TRUE(pair && !vq::tls::useKeyPair(ctx.get(), *pair));
    return ctx;
}

// One tunnel task on its own context, listening on a free port.
class RunningTunnel {
public:
    RunningTunnel(vq::model::TCPListen listen, vq::model::TCPConnect connect) {
        ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
        listen.Addr = "127.0.0.1";
        listen.Port = port_ = freePort();
        asio::co_spawn(context_.io, vq::tunnel::initTunnel({std::move(listen), std::move(connect)}, reports_),
                       asio::detached);
        if (!waitListening(port_)) throw std::runtime_error("tunnel did not listen");
    }
    int port() const { return port_; }

private:
    vqtest::ReportLog reports_;  // outlives the loop that reports to it
    Context context_;
    int port_ = 0;
};

vq::model::TCPListen tlsListen(std::string clientAuth = "", std::vector<vq::model::CertItem> ca = {}) {
    return {.Certs = std::vector{serverPair()}, .ClientAuth = std::move(clientAuth), .CADatas = std::move(ca)};
}

vq::model::TCPConnect plainConnect(int port) { return {.Addr = "127.0.0.1", .Port = port, .Timeout = 5}; }

vq::model::TCPConnect tlsConnect(int port) {
    return {.Addr = "127.0.0.1",
            .Port = port,
            .Timeout = 5,
            .ConnectTLS = true,
            .ServerName = "localhost",
            .CACerts = std::vector<std::string>{"root.crt"},
            .CADatas = std::vector{rootItem()}};
}

TEST(TlsTunnel, TerminationCarriesBothWaysAndPassesEachEndOn) {
    // Different sizes and seeds, 4 MiB up and 3 MiB down, so swapped or truncated directions
    // cannot give matching digests.
    const std::string up = payload(4 << 20, 11), down = payload(3 << 20, 12);
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(down, received, /*afterEnd=*/true));
    RunningTunnel tunnel(tlsListen(), plainConnect(backend.port()));

    SslCtxPtr ctx = plainClientContext();
    TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(up));
    // This closes only the client's sending direction; the tunnel must still carry the whole 3 MiB
    // answer back afterwards.
    client.closeNotify();  // the backend sees its end of stream, then answers
    bool clean = false;
    EXPECT_EQ(digest(client.readAll(&clean)), digest(down));
    EXPECT_TRUE(clean);
    ASSERT_TRUE(received->waitFor(1));
    std::lock_guard lock(received->mu);
    EXPECT_EQ(digest(received->data[0]), digest(up));
}

TEST(TlsTunnel, PlainAndTlsClientsReachATlsBackend) {
    const auto& pki = testPki();
    // Declared before the backend so that it is destroyed after it: the handler keeps only the raw
    // context pointer.
    SslCtxPtr backendCtx = backendContext(pki.server, pki.intermediate.certPem());
    LoopbackServer backend(tlsEchoHandler(backendCtx.get()));
    const std::string data = payload(2 << 20, 13);
    {
        // An empty listen side has no certificates, so the client speaks plain TCP. The block ends
        // this tunnel before the second one starts against the same backend.
        RunningTunnel tunnel({}, tlsConnect(backend.port()));
        Fd client = connectLoopback(tunnel.port());
        setIoBound(client.get(), 10);
        // Sends from its own thread because the echo comes back meanwhile; sending all 2 MiB
        // before reading could fill the buffers both ways and block everyone.
        std::thread sender([&] {
            sendAll(client.get(), data);
            shutdownWrite(client.get());
        });
        bool ended = false;
        // EXPECT, not ASSERT, until the join: returning early would destroy a joinable thread and
        // terminate the process.
        EXPECT_EQ(digest(readAll(client.get(), &ended)), digest(data));
        sender.join();
        EXPECT_TRUE(ended);
    }
    RunningTunnel tunnel(tlsListen(), tlsConnect(backend.port()));
    SslCtxPtr ctx = plainClientContext();
    TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());
    ASSERT_TRUE(client.ok());
    std::thread sender([&] {
        client.send(data);
        client.closeNotify();
    });
    bool clean = false;
    EXPECT_EQ(digest(client.readAll(&clean)), digest(data));
    sender.join();
    EXPECT_TRUE(clean);
}

// Each message waits for its answer, so every read of the tunnel's TLS sides finds the socket empty again
// and must wake for the next one, whether it comes in one record or several.
TEST(TlsTunnel, RoundTripsOneAfterAnother) {
    const auto& pki = testPki();
    SslCtxPtr backendCtx = backendContext(pki.server, pki.intermediate.certPem());
    LoopbackServer backend(tlsEchoHandler(backendCtx.get()));
    RunningTunnel tunnel(tlsListen(), tlsConnect(backend.port()));
    SslCtxPtr ctx = plainClientContext();
    TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());
    ASSERT_TRUE(client.ok());
    // A TLS record holds at most 16384 bytes of plaintext, so 16384 fits in one record, 16385
    // needs two and 50000 needs four. The closing 1 and 3 check small messages after large ones.
    for (size_t size : {1, 2, 700, 16384, 16385, 50000, 1, 3}) {
        for (int round = 0; round < 3; ++round) {
            // The seed changes with each round, 700, 701 and 702 for size 700, so a stale echo of
            // the same length does not pass for the new one.
            const std::string message = payload(size, static_cast<int>(size) + round);
            ASSERT_TRUE(client.send(message));
            std::string echoed;
            char buf[65536];
            while (echoed.size() < message.size()) {
                int n = client.read(buf, sizeof buf);
                ASSERT_GT(n, 0) << "after " << echoed.size() << " of " << size << " bytes";
                echoed.append(buf, static_cast<size_t>(n));
            }
            EXPECT_EQ(echoed, message);
        }
    }
}

// One end of a conversation: sends (ending its sending side after) and reads until the far end's end,
// at the same time, or reading first when it answers only what it was sent. What it read.
std::string talk(const std::function<void()>& sendAndEnd, const std::function<std::string()>& readToEnd,
                 bool readFirst) {
    if (readFirst) {
        std::string got = readToEnd();
        sendAndEnd();
        return got;
    }
    std::thread sender(sendAndEnd);
    std::string got = readToEnd();
    sender.join();
    return got;
}

SslCtxPtr pinnedVersion(SslCtxPtr ctx, int version) {
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    return ctx;
}

// Many TLS peers end with a bare TCP end instead of close_notify. That is their end of stream: every byte
// they sent reaches the plain peer, followed by an end of stream (not a reset), and what the plain peer
// sends back still reaches a TLS peer that only ended its sending side, closed by close_notify.
TEST(TlsTunnel, ATcpEndWithoutCloseNotifyIsAnEndOfStream) {
    struct Case {
        const char* name;
        bool tlsClient;  // the TLS peer is the client; otherwise it is the backend
        int version;
        bool closes;        // the TLS peer closes its socket; otherwise it only ends its sending side
        size_t answer;      // what the plain peer sends back
        bool answerAtOnce;  // while the TLS peer sends; otherwise after its end
    };
    const Case cases[] = {
        {"client 1.2, request then reply", true, TLS1_2_VERSION, false, 100 << 10, false},
        {"client 1.3, request then reply", true, TLS1_3_VERSION, false, 100 << 10, false},
        {"client 1.2, both ways at once", true, TLS1_2_VERSION, false, 3 << 20, true},
        {"client 1.3, both ways at once", true, TLS1_3_VERSION, false, 3 << 20, true},
        {"client 1.2 closes", true, TLS1_2_VERSION, true, 0, false},
        {"backend 1.2, request then reply", false, TLS1_2_VERSION, false, 100 << 10, false},
        {"backend 1.3, request then reply", false, TLS1_3_VERSION, false, 100 << 10, false},
        {"backend 1.2, both ways at once", false, TLS1_2_VERSION, false, 3 << 20, true},
        {"backend 1.3, both ways at once", false, TLS1_3_VERSION, false, 3 << 20, true},
        {"backend 1.3 closes", false, TLS1_3_VERSION, true, 0, false},
    };
    const auto& pki = testPki();
    const std::string sent = payload(3 << 20, 15);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = payload(c.answer, 16);
        // What the plain peer read and how its reading ended; what the TLS peer read and whether close_notify
        // ended it.
        std::string plainGot, tlsGot;
        bool plainEnded = false, tlsClean = false;
        // The TLS peer's part: its bytes, then the bare TCP end, reading meanwhile unless it closes.
        auto playTls = [&](TlsConn& conn, const std::function<void()>& close) {
            if (c.closes) {
                conn.send(sent);
                return close();
            }
            auto sendAndEnd = [&] {
                conn.send(sent);
                shutdownWrite(conn.fd());
            };
            tlsGot = talk(
                sendAndEnd, [&] { return conn.readAll(&tlsClean); }, false);
        };
        if (c.tlsClient) {
            auto received = std::make_shared<Received>();
            LoopbackServer backend(exchangeHandler(answer, received, !c.answerAtOnce));
            RunningTunnel tunnel(tlsListen(), plainConnect(backend.port()));
            SslCtxPtr ctx = pinnedVersion(plainClientContext(), c.version);
            TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());
            ASSERT_TRUE(client.ok());
            playTls(client, [&] { client = TlsConn(); });
            ASSERT_TRUE(received->waitFor(1));
            std::lock_guard lock(received->mu);
            plainGot = received->data[0];
            plainEnded = received->clean[0];
        } else {
            SslCtxPtr backendCtx = pinnedVersion(backendContext(pki.server, pki.intermediate.certPem()), c.version);
            std::promise<void> done;
            LoopbackServer backend([&](int fd) {
                TlsConn conn = TlsConn::accept(fd, backendCtx.get());
                // Returning closes the descriptor.
                if (conn.ok()) playTls(conn, [] {});
                done.set_value();
            });
            RunningTunnel tunnel({}, tlsConnect(backend.port()));
            Fd client = connectLoopback(tunnel.port());
            setIoBound(client.get(), 10);
            plainGot = talk(
                [&] {
                    sendAll(client.get(), answer);
                    shutdownWrite(client.get());
                },
                [&] { return readAll(client.get(), &plainEnded); }, !c.answerAtOnce);
            ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
        EXPECT_EQ(digest(plainGot), digest(sent));
        EXPECT_TRUE(plainEnded);
        if (c.closes) continue;
        EXPECT_EQ(digest(tlsGot), digest(answer));
        EXPECT_TRUE(tlsClean);
    }
}

TEST(TlsTunnel, AFailedClientHandshakeClosesTheDialledBackend) {
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler("", received, /*afterEnd=*/true));
    RunningTunnel tunnel(tlsListen("required", {rootItem()}), plainConnect(backend.port()));

    SslCtxPtr ctx = plainClientContext();
    // In TLS 1.3 the client finishes its handshake before the server has judged its certificate,
    // so connecting and sending may both seem to work. Their results are therefore not checked;
    // the refusal is asserted on the read.
    TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());  // sends no certificate
    client.send("never relayed");
    // Starts true so that the expected false has to come from readAll.
    bool clean = true;
    EXPECT_EQ(client.readAll(&clean), "");
    EXPECT_FALSE(clean);
    ASSERT_TRUE(received->waitFor(1));
    std::lock_guard lock(received->mu);
    // One accepted connection with nothing received shows that the backend was dialled, then
    // closed without seeing the client's data.
    EXPECT_EQ(received->data[0], "");
    EXPECT_EQ(backend.accepted(), 1);
}

// A record that does not decrypt ends the relay at once, even with the other direction busy. It is no reset
// from a peer, so none is passed on: the backend gets what came before it, then an orderly end (which only a
// backend that sent nothing can see: closing a socket with bytes unread makes the kernel send a reset).
TEST(TlsTunnel, ATlsErrorEndsTheRelayAtOnceAndInOrder) {
    for (size_t reply : {size_t{64} << 20, size_t{0}}) {
        SCOPED_TRACE(reply ? "busy backend" : "silent backend");
        auto received = std::make_shared<Received>();
        LoopbackServer backend(exchangeHandler(payload(reply, 14), received, /*afterEnd=*/reply == 0));
        RunningTunnel tunnel(tlsListen(), plainConnect(backend.port()));

        SslCtxPtr ctx = plainClientContext();
        TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send("before"));
        ASSERT_TRUE(sendAll(client.fd(), std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')));
        ASSERT_TRUE(received->waitFor(1));
        std::lock_guard lock(received->mu);
        EXPECT_EQ(received->data[0], "before");
        if (reply == 0) {
            EXPECT_TRUE(received->clean[0]);
        }
    }
}

// A record that does not decrypt fails the relay also when one read takes it together with the good
// record before it: the good bytes go on, and the client's connection is closed at once, though the
// backend, left with the good bytes, holds its own open.
TEST(TlsTunnel, ABadRecordReadWithAGoodOneStillFailsTheRelay) {
    std::promise<void> release;
    auto received = std::make_shared<Received>();
    LoopbackServer backend([&released = release, received](int fd) {
        std::string got = readAll(fd);
        {
            std::lock_guard lock(received->mu);
            received->data.push_back(std::move(got));
        }
        received->cv.notify_all();
        released.get_future().wait();
    });
    // Lets the backend go before it is joined, however the test ends.
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } releaseAtEnd{release};
    RunningTunnel tunnel(tlsListen(), plainConnect(backend.port()));

    SslCtxPtr ctx = plainClientContext();
    TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());
    ASSERT_TRUE(client.ok());
    cork(client.fd(), true);
    ASSERT_TRUE(client.send("before"));
    ASSERT_TRUE(sendAll(client.fd(), std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')));
    cork(client.fd(), false);
    // What comes back is read off the socket itself, waiting (boundedly) for it: the alert, then the end.
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) & ~O_NONBLOCK);
    setIoBound(client.fd(), 10);
    bool ended = false;
    readAll(client.fd(), &ended);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(received->waitFor(1));
    std::lock_guard lock(received->mu);
    EXPECT_EQ(received->data[0], "before");
}

TEST(TlsTunnel, AServerCertificateTheBackendSideRefusesFailsTheDial) {
    // Carries the expected name, localhost, but is signed by itself, so the refusal is about trust
    // and not about the name.
    static const TestCert stranger = TestCert::selfSigned({.commonName = "localhost", .dnsNames = {"localhost"}});
    SslCtxPtr backendCtx = backendContext(stranger, "");
    LoopbackServer backend(tlsEchoHandler(backendCtx.get()));
    RunningTunnel tunnel({}, tlsConnect(backend.port()));
    Fd client = connectLoopback(tunnel.port());
    setIoBound(client.get(), 10);
    bool ended = false;
    EXPECT_EQ(readAll(client.get(), &ended), "");
    EXPECT_TRUE(ended);
    // Shows the TCP connection did reach the backend, so the empty read above is not just a failed
    // connect.
    EXPECT_TRUE(backend.waitAccepted(1));
}

// A TLS echo backend that notes, for each connection, whether its handshake resumed a session. The
// context its handshakes use can be swapped, to stand for a backend that changed.
class ResumingBackend {
public:
    explicit ResumingBackend(SSL_CTX* ctx)
        : ctx_(ctx), server_([this](int fd) {
              {
                  std::unique_lock lock(mu_);
                  ++arrived_;
                  noted_.notify_all();
                  noted_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= heldUntil_; });
              }
              TlsConn conn = TlsConn::accept(fd, ctx_.load());
              {
                  std::lock_guard lock(mu_);
                  resumed_.push_back(SSL_session_reused(conn.ssl()) == 1);
              }
              noted_.notify_all();
              for (char buf[4096]; conn.ok();) {
                  int n = conn.read(buf, sizeof buf);
                  if (n <= 0 || !conn.send(std::string_view(buf, static_cast<size_t>(n)))) break;
              }
              conn.closeNotify();
          }) {}
    int port() const { return server_.port(); }
    void use(SSL_CTX* ctx) { ctx_ = ctx; }
    // The handshakes of the next `count` connections wait until all of them have arrived: each of their
    // dials has then offered its session before any of them gets a new one.
    void holdTogether(size_t count) {
        std::lock_guard lock(mu_);
        heldUntil_ = arrived_ + count;
    }
    // Whether the handshake of the connection with this number (from 0) resumed; waits for it, bounded.
    std::optional<bool> resumed(size_t connection) {
        std::unique_lock lock(mu_);
        if (!noted_.wait_for(lock, std::chrono::seconds(10), [&] { return resumed_.size() > connection; }))
            return std::nullopt;
        return resumed_[connection];
    }

private:
    std::atomic<SSL_CTX*> ctx_;
    std::mutex mu_;
    std::condition_variable noted_;
    std::vector<bool> resumed_;
    size_t arrived_ = 0, heldUntil_ = 0;
    LoopbackServer server_;  // last: its handler uses the members above
};

// One plain connection through the tunnel: what came back for what it sent.
std::string echoThrough(int port, const std::string& message) {
    Fd client = connectLoopback(port);
    setIoBound(client.get(), 10);
    sendAll(client.get(), message);
    shutdownWrite(client.get());
    return readAll(client.get());
}

// Each dial after the first resumes the session the backend gave the one before, whether the backend
// keeps sessions in TLS 1.3 tickets, TLS 1.2 tickets or its TLS 1.2 session-id cache.
TEST(TlsTunnel, BackendDialsResumeTheBackendsSession) {
    struct Case {
        const char* name;
        int version;
        bool tickets;
    };
    const Case cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, true},
        {"TLS 1.2 tickets", TLS1_2_VERSION, true},
        {"TLS 1.2 session ids", TLS1_2_VERSION, false},
    };
    const auto& pki = testPki();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SslCtxPtr ctx = pinnedVersion(backendContext(pki.server, pki.intermediate.certPem()), c.version);
        if (!c.tickets) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
        ResumingBackend backend(ctx.get());
        RunningTunnel tunnel({}, tlsConnect(backend.port()));
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(echoThrough(tunnel.port(), "ping " + std::to_string(i)), "ping " + std::to_string(i));
            EXPECT_EQ(backend.resumed(i), i > 0) << "connection " << i;
        }
    }
}

// Dials at once offer sessions of their own. A backend that takes early data lets each TLS 1.3 ticket
// resume once, against replays, so of two dials that offered the same one, the second would pay for a
// full handshake; the first connection's full handshake brings the two tickets a server gives by default.
TEST(TlsTunnel, DialsAtOnceResumeWithTicketsOfTheirOwn) {
    const auto& pki = testPki();
    SslCtxPtr ctx = pinnedVersion(backendContext(pki.server, pki.intermediate.certPem()), TLS1_3_VERSION);
    SSL_CTX_set_max_early_data(ctx.get(), 16384);
    ResumingBackend backend(ctx.get());
    RunningTunnel tunnel({}, tlsConnect(backend.port()));
    EXPECT_EQ(echoThrough(tunnel.port(), "first"), "first");
    backend.holdTogether(2);
    Fd a = connectLoopback(tunnel.port()), b = connectLoopback(tunnel.port());
    for (int fd : {a.get(), b.get()}) {
        setIoBound(fd, 10);
        sendAll(fd, "ping");
        shutdownWrite(fd);
    }
    EXPECT_EQ(readAll(a.get()), "ping");
    EXPECT_EQ(readAll(b.get()), "ping");
    EXPECT_EQ(backend.resumed(1), true);
    EXPECT_EQ(backend.resumed(2), true);
}

// A backend that refuses the session (here: one with another certificate, which the tunnel does not
// trust) gets a full handshake, whose check of its certificate fails the dial; the refused session is
// never offered again, not even to the backend that issued it.
TEST(TlsTunnel, ARefusedBackendSessionIsDroppedAndTheNextHandshakeIsFull) {
    const auto& pki = testPki();
    static const TestCert stranger = TestCert::selfSigned({.commonName = "localhost", .dnsNames = {"localhost"}});
    SslCtxPtr trusted = backendContext(pki.server, pki.intermediate.certPem());
    SslCtxPtr untrusted = backendContext(stranger, "");
    ResumingBackend backend(trusted.get());
    RunningTunnel tunnel({}, tlsConnect(backend.port()));
    EXPECT_EQ(echoThrough(tunnel.port(), "one"), "one");
    EXPECT_EQ(echoThrough(tunnel.port(), "two"), "two");
    EXPECT_EQ(backend.resumed(1), true);

    backend.use(untrusted.get());
    EXPECT_EQ(echoThrough(tunnel.port(), "three"), "");
    EXPECT_EQ(backend.resumed(2), false);

    backend.use(trusted.get());
    EXPECT_EQ(echoThrough(tunnel.port(), "four"), "four");
    EXPECT_EQ(backend.resumed(3), false);
    EXPECT_EQ(echoThrough(tunnel.port(), "five"), "five");
    EXPECT_EQ(backend.resumed(4), true);
}

// Settings that turn session tickets off on the backend side keep every dial a full handshake.
TEST(TlsTunnel, BackendSideWithoutTicketsNeverResumes) {
    const auto& pki = testPki();
    SslCtxPtr ctx = backendContext(pki.server, pki.intermediate.certPem());
    ResumingBackend backend(ctx.get());
    vq::model::TCPConnect connect = tlsConnect(backend.port());
    connect.Custom = "SessionTicketsDisabled: true";
    RunningTunnel tunnel({}, connect);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(echoThrough(tunnel.port(), "ping"), "ping");
        EXPECT_EQ(backend.resumed(i), false);
    }
}

TEST(TlsTunnel, StartChecksOfATunnelsTls) {
    struct Case {
        const char* name;
        vq::model::TCPListen listen;
        std::string error;  // empty: starts
    };
    vq::model::CertKeyPair broken = serverPair();
    broken.KeyPem.clear();
    const Case cases[] = {
        {"plain", {}, ""},
        {"plain asking for certificates",
         {.ClientAuth = "request"},
         "client authentication needs server certificates, and the listening side has none"},
        {"plain pinning",
         {.ClientVerify = "cert", .Custom = "not checked"},
         "client authentication needs server certificates, and the listening side has none"},
        {"TLS", tlsListen("required", {rootItem()}), ""},
        {"no certificate loads", {.Certs = std::vector{broken}}, "tls: no server certificate could be loaded"},
    };
    for (const Case& c : cases) {
        vq::tls::TunnelShared shared{.tunnel = {c.listen, {}}};
        vq::Status refused = vq::tls::prepareTls(shared).value;
        EXPECT_EQ(refused ? refused->text() : "", c.error) << c.name;
        EXPECT_EQ(shared.server != nullptr, c.error.empty() && c.listen.Certs.has_value()) << c.name;
    }
}

}  // namespace
