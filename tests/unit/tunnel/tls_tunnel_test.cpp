// Tunnels with TLS on either side, run by the tunnel task itself on loopback: both directions with their
// ends passed on, the client's handshake after the dial, failures that end a connection, and the start
// checks of a tunnel's TLS.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/detached.hpp>
#include <thread>

#include "support/certs.hpp"
#include "support/tls_peers.hpp"
#include "sync.hpp"
#include "tls/keypair.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/tls_setup.hpp"

namespace {

using namespace vqtest;
using vq::SslCtxPtr;

// The intermediate follows the leaf in the PEM, so the server can present both and a peer that
// trusts only the root from rootItem can build the path.
vq::CertKeyPair serverPair() {
    const auto& pki = testPki();
    return {.CertFile = "server.crt",
            .CertPem = pki.server.certPem() + pki.intermediate.certPem(),
            .KeyPem = pki.server.keyPkcs8Pem()};
}

vq::CertItem rootItem() { return {"root.crt", testPki().root.certPem()}; }

// Left at OpenSSL's client defaults: the peer's certificate is not verified, so no roots are
// loaded, and there is no certificate to offer, which the failed-handshake test relies on.
SslCtxPtr plainClientContext() { return SslCtxPtr(SSL_CTX_new(TLS_client_method())); }

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value. The
// pair is tested before it is dereferenced, and useKeyPair reports success by returning an empty
// status.
SslCtxPtr backendContext(const TestCert& leaf, const std::string& chain) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    vq::Result<vq::KeyPair> pair = vq::X509KeyPair(leaf.certPem() + chain, leaf.keyPkcs8Pem(), "");
    EXPECT_TRUE(pair && !vq::useKeyPair(ctx.get(), *pair));
    return ctx;
}

// One tunnel task on its own context, listening on a free port.
class RunningTunnel {
public:
    // Overwrites the caller's Addr and Port, so callers leave them unset. It returns only once the
    // port is listening, so a test can connect straight away.
    RunningTunnel(vq::TCPListen listen, vq::TCPConnect connect) {
        ::signal(SIGPIPE, SIG_IGN);  // as the daemon does
        listen.Addr = "127.0.0.1";
        listen.Port = port_ = freePort();
        asio::co_spawn(context_.io, vq::initTunnel({std::move(listen), std::move(connect)}, true), asio::detached);
        if (!waitListening(port_)) throw std::runtime_error("tunnel did not listen");
    }
    int port() const { return port_; }

private:
    Context context_;
    int port_ = 0;
};

vq::TCPListen tlsListen(std::string clientAuth = "", std::vector<vq::CertItem> ca = {}) {
    return {.Certs = std::vector{serverPair()}, .ClientAuth = std::move(clientAuth), .CADatas = std::move(ca)};
}

vq::TCPConnect plainConnect(int port) { return {.Addr = "127.0.0.1", .Port = port, .Timeout = 5}; }

// ServerName is needed because the dial goes to an IP address while the backend's certificate is
// checked against a host name. The CACerts entry has the same name as the item from rootItem,
// which holds the PEM itself.
vq::TCPConnect tlsConnect(int port) {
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

TEST(TlsTunnel, ATlsErrorEndsTheRelayAtOnce) {
    auto received = std::make_shared<Received>();
    // Would keep the other direction busy for long if the relay waited for it.
    LoopbackServer backend(exchangeHandler(payload(64 << 20, 14), received));
    RunningTunnel tunnel(tlsListen(), plainConnect(backend.port()));

    SslCtxPtr ctx = plainClientContext();
    TlsConn client = TlsConn::connect(tunnel.port(), ctx.get());
    ASSERT_TRUE(client.ok());
    // A valid message goes first, then raw bytes on the same socket, past the client's TLS layer.
    // The explicit length 5 keeps the header's zero byte in the string, and its last two bytes
    // announce 32, matching the 32 filler bytes, so the tunnel gets a complete record to reject.
    ASSERT_TRUE(client.send("before"));
    // An application-data record that does not decrypt.
    ASSERT_TRUE(sendAll(client.fd(), std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x')));
    // The client reads nothing here, so the 64 MiB answer backs up and waiting for it to drain
    // would never finish.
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

TEST(TlsTunnel, StartChecksOfATunnelsTls) {
    struct Case {
        const char* name;
        vq::TCPListen listen;
        std::string error;  // empty: starts
    };
    // A certificate without its key, so the only configured pair cannot load.
    vq::CertKeyPair broken = serverPair();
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
        // Fresh shared state for each case, so contexts prepared by an earlier one are not
        // counted.
        vq::TunnelShared shared{.tunnel = {c.listen, {}}};
        vq::Status refused = vq::prepareTls(shared, true);
        EXPECT_EQ(refused ? refused->text() : "", c.error) << c.name;
        // One server context is expected only when the case starts and has certificates: 1 for
        // "TLS", 0 for "plain", which starts without any, and 0 for each refusal.
        EXPECT_EQ(shared.server.size(), c.error.empty() && c.listen.Certs.has_value() ? 1u : 0u) << c.name;
    }
}

}  // namespace
