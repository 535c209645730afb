// The PROXY protocol through the real binary on loopback: listeners that take a client's header before
// anything else (plain and TLS), what a backend gets written first (addresses and TLVs), the start
// check of the backend side's version, and haproxy and nginx as the peers on either side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include "support/certs.hpp"
#include "support/daemon.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tls_peers.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;
using namespace std::chrono_literals;

const std::string kV2Sign("\r\n\r\n\0\r\nQUIT\n", 12);

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// A v2 PROXY header from 192.0.2.1:5555 to 198.51.100.2:443.
const std::string kV2FromDocNet =
    kV2Sign + bytes({0x21, 0x11, 0, 12, 192, 0, 2, 1, 198, 51, 100, 2, 0x15, 0xb3, 0x01, 0xbb});
const std::string kV1FromDocNet = "PROXY TCP4 192.0.2.1 198.51.100.2 5555 443\r\n";

std::string readExactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return out.substr(0, got);
        got += static_cast<size_t>(r);
    }
    return out;
}

// The header a connection to this backend began with, read without a byte more.
std::string readHeader(int fd) {
    std::string first = readExactly(fd, 1);
    if (first == "\r") {
        std::string fixed = first + readExactly(fd, 15);
        if (fixed.size() < 16) return fixed;
        const size_t length = static_cast<uint8_t>(fixed[14]) << 8 | static_cast<uint8_t>(fixed[15]);
        return fixed + readExactly(fd, length);
    }
    while (!first.empty() && !first.ends_with("\r\n") && first.size() < 200) first += readExactly(fd, 1);
    return first;
}

// What backends saw first: one header per connection, in the order they came.
struct Headers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    void add(std::string h) {
        std::lock_guard lock(mu);
        seen.push_back(std::move(h));
        cv.notify_all();
    }
    std::string at(size_t i) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return seen.size() > i; });
        return i < seen.size() ? seen[i] : "<none>";
    }
};

// Takes the header, then echoes the stream, over TCP or (with a context) over TLS.
LoopbackServer::Handler headerThenEcho(std::shared_ptr<Headers> into, SSL_CTX* tls = nullptr) {
    return [into, echo = tls ? tlsEchoHandler(tls) : echoHandler()](int fd) {
        setIoBound(fd, 10);
        into->add(readHeader(fd));
        echo(fd);
    };
}

// A v2 header taken apart as the protocol's document lays it out, independently of the daemon's own
// reading: the addresses as text, and the TLVs and the SSL TLV's sub-TLVs by type.
struct V2 {
    bool valid = false;
    int command = -1, family = -1;
    std::string source, destination;
    std::map<int, std::string> tlvs, sslTlvs;
    int sslClient = -1;
    uint32_t sslVerify = 0;
};

std::map<int, std::string> tlvsOf(std::string_view s, bool& fits) {
    std::map<int, std::string> out;
    while (s.size() >= 3) {
        const size_t n = static_cast<uint8_t>(s[1]) << 8 | static_cast<uint8_t>(s[2]);
        if (s.size() < 3 + n) break;
        out[static_cast<uint8_t>(s[0])] = std::string(s.substr(3, n));
        s.remove_prefix(3 + n);
    }
    fits = s.empty();
    return out;
}

std::string endpointText(int family, const char* address, const char* port) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, address, text, sizeof text);
    const int p = static_cast<uint8_t>(port[0]) << 8 | static_cast<uint8_t>(port[1]);
    return std::string(text) + " " + std::to_string(p);
}

V2 parseV2(const std::string& h) {
    V2 v;
    if (h.size() < 16 || h.compare(0, 12, kV2Sign) != 0) return v;
    v.command = static_cast<uint8_t>(h[12]);
    v.family = static_cast<uint8_t>(h[13]);
    size_t block = 0;
    if (v.family == 0x11) {
        block = 12;
        v.source = endpointText(AF_INET, &h[16], &h[24]);
        v.destination = endpointText(AF_INET, &h[20], &h[26]);
    } else if (v.family == 0x21) {
        block = 36;
        v.source = endpointText(AF_INET6, &h[16], &h[48]);
        v.destination = endpointText(AF_INET6, &h[32], &h[50]);
    }
    bool fits = false;
    v.tlvs = tlvsOf(std::string_view(h).substr(16 + block), fits);
    v.valid = fits;
    if (auto ssl = v.tlvs.find(0x20); ssl != v.tlvs.end() && ssl->second.size() >= 5) {
        const std::string& s = ssl->second;
        v.sslClient = static_cast<uint8_t>(s[0]);
        v.sslVerify = static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 24 |
                      static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
                      static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 8 | static_cast<uint8_t>(s[4]);
        v.sslTlvs = tlvsOf(std::string_view(s).substr(5), fits);
        v.valid = v.valid && fits;
    }
    return v;
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// Sends `lead` and then `data` on a plain connection, the lead in one send with the data or a byte per
// send ahead of it, ends its side and reads until the end: what came back.
std::string plainExchange(int port, const std::string& lead, const std::string& data, bool byteAtATime) {
    Fd c = boundedClient(port);
    if (!c) return "<no connection>";
    if (byteAtATime) {
        const int one = 1;
        ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char b : lead)
            if (!sendAll(c.get(), std::string_view(&b, 1))) return "<send failed>";
        if (!sendAll(c.get(), data)) return "<send failed>";
    } else if (!sendAll(c.get(), lead + data)) {
        return "<send failed>";
    }
    shutdownWrite(c.get());
    return readAll(c.get());
}

struct ProxyTest : ::testing::Test {
    TempDir dir;
    TestCert::Files server = testPki().server.write(dir, "server", testPki().intermediate.certPem());
    TestCert::Files client = testPki().client.write(dir, "client", testPki().intermediate.certPem());
    std::string root = dir.write("root.crt", testPki().root.certPem());
    SslCtx trusting = trustingClientContext(testPki().root.x509());

    TunnelEntry tunnelTo(int port, Json listen = nullptr, Json connect = nullptr) const {
        return {.connectPort = port, .timeout = 10, .listen = std::move(listen), .connect = std::move(connect)};
    }
    Json tlsListen(bool proxy) const {
        Json l = {{"certs", {certPair(server)}}};
        if (proxy) l["proxy-protocol"] = true;
        return l;
    }
    // A client context that presents the test client's certificate.
    SslCtx withClientCertificate() const {
        SslCtx ctx = trustingClientContext(testPki().root.x509());
        SSL_CTX_use_certificate_chain_file(ctx.get(), client.cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx.get(), client.key.c_str(), SSL_FILETYPE_PEM);
        return ctx;
    }
};

// The stream after the header reaches the backend whole and in order, the header itself never: whether
// the header comes with the first data (or the ClientHello) in one segment or a byte at a time.
TEST_F(ProxyTest, ListenersRelayWhatFollowsTheHeader) {
    LoopbackServer echo(echoHandler());
    const std::vector<TunnelEntry> tunnels{tunnelTo(echo.port(), {{"proxy-protocol", true}}),
                                           tunnelTo(echo.port(), tlsListen(true))};
    TunnelDaemon daemon(tunnels);
    ASSERT_TRUE(daemon.ready(tunnels)) << daemon.proc().err();
    const std::string data = "first bytes\r\n" + payload(100000, 7);
    const std::string v1Unknown = "PROXY UNKNOWN\r\n";
    for (const std::string& header : {kV1FromDocNet, kV2FromDocNet, v1Unknown}) {
        for (bool byteAtATime : {false, true}) {
            const std::string how = byteAtATime ? " a byte at a time" : " in one segment";
            EXPECT_EQ(digest(plainExchange(tunnels[0].listenPort, header, data, byteAtATime)), digest(data))
                << "plain, " << header.size() << "-byte header" << how;
            TlsConn c = TlsConn::connectAfter(tunnels[1].listenPort, trusting.get(), header,
                                              byteAtATime ? TlsConn::Lead::ByteAtATime : TlsConn::Lead::WithHello);
            ASSERT_TRUE(c.ok()) << "TLS, " << header.size() << "-byte header" << how;
            EXPECT_TRUE(echoes(c, data)) << "TLS" << how;
        }
    }
    EXPECT_EQ(daemon.proc().err(), "SUCCESS: Start successfully.\n");
}

// Without a well-formed header in time a client is dropped, nothing written to it, nothing dialled and
// nothing said; the next client with a header is served.
TEST_F(ProxyTest, AClientWithoutAHeaderIsDroppedUndialled) {
    auto headers = std::make_shared<Headers>();
    LoopbackServer backend(headerThenEcho(headers));
    const Json connect = {{"proxy-protocol", "v1"}};
    const std::vector<TunnelEntry> tunnels{
        tunnelTo(backend.port(), {{"proxy-protocol", true}, {"handshake-timeout", 1}}, connect),
        tunnelTo(backend.port(), {{"certs", {certPair(server)}}, {"proxy-protocol", true}, {"handshake-timeout", 1}},
                 connect)};
    TunnelDaemon daemon(tunnels);
    ASSERT_TRUE(daemon.ready(tunnels)) << daemon.proc().err();
    // Bytes the daemon never took make its close a reset, which the system decides; the others end
    // in an orderly way.
    struct Case {
        const char* what;
        std::string sent;
        bool endsSending;  // false: the client then waits, so only the deadline ends it
        bool leftUnread;
    } cases[] = {
        {"a request", "GET / HTTP/1.0\r\n\r\n", true, true},
        {"a TLS ClientHello", bytes({0x16, 0x03, 0x01, 0x00, 0x05, 0x01, 0, 0, 1, 0}), false, true},
        {"a malformed v1 header", "PROXY TCP4 192.0.2.1 198.51.100.2 5555 99999\r\ndata", false, true},
        {"a v2 header with a bad family", kV2Sign + bytes({0x21, 0x77, 0, 0}) + "data", false, true},
        {"a truncated v1 header", "PROXY TCP4 192.0.2.1", true, false},
        {"a truncated v2 header", kV2FromDocNet.substr(0, 20), true, false},
        {"a truncated header, then silence", kV2FromDocNet.substr(0, 10), false, false},
        {"silence", "", false, false},
    };
    for (const TunnelEntry& t : tunnels) {
        for (const Case& c : cases) {
            Fd client = boundedClient(t.listenPort);
            ASSERT_TRUE(client);
            ASSERT_TRUE(sendAll(client.get(), c.sent));
            if (c.endsSending) shutdownWrite(client.get());
            bool ended = false;
            EXPECT_EQ(readAll(client.get(), &ended), "") << c.what;
            if (!c.leftUnread) {
                EXPECT_TRUE(ended) << c.what << ": reset, or not dropped within the bound";
            }
        }
    }
    EXPECT_EQ(plainExchange(tunnels[0].listenPort, kV1FromDocNet, "served", false), "served");
    ASSERT_TRUE(backend.waitAccepted(1));
    EXPECT_EQ(headers->at(0), kV1FromDocNet);
    EXPECT_EQ(backend.accepted(), 1) << "a client without a header was dialled for";
    EXPECT_EQ(daemon.proc().err(), "SUCCESS: Start successfully.\n");
}

// The header written to the backend names the client and the address it connected to: the socket's,
// or those of the client's own header where it had addresses (LOCAL and UNKNOWN leave the socket's).
TEST_F(ProxyTest, TheBackendLearnsTheClientsAddresses) {
    auto headers = std::make_shared<Headers>();
    LoopbackServer backend(headerThenEcho(headers));
    const std::vector<TunnelEntry> tunnels{
        tunnelTo(backend.port(), nullptr, {{"proxy-protocol", "v2"}}),
        tunnelTo(backend.port(), nullptr, {{"proxy-protocol", "v1"}}),
        tunnelTo(backend.port(), {{"proxy-protocol", true}}, {{"proxy-protocol", "v2"}}),
        tunnelTo(backend.port(), {{"proxy-protocol", true}}, {{"proxy-protocol", "v1"}}),
    };
    // Run by the daemon copy: both keys come through the hand-off.
    TunnelDaemon daemon(tunnels, {"--mono"}, TunnelDaemon::Copy);
    ASSERT_TRUE(daemon.ready(tunnels)) << daemon.proc().err();
    size_t n = 0;
    auto exchange = [&](const TunnelEntry& t, const std::string& lead, std::string* clientPort) {
        Fd c = boundedClient(t.listenPort);
        *clientPort = std::to_string(localPort(c.get()));
        sendAll(c.get(), lead + "ping");
        shutdownWrite(c.get());
        EXPECT_EQ(readAll(c.get()), "ping");
        return headers->at(n++);
    };
    const std::string listen0 = std::to_string(tunnels[0].listenPort), listen1 = std::to_string(tunnels[1].listenPort);
    std::string port;

    V2 v = parseV2(exchange(tunnels[0], "", &port));
    EXPECT_TRUE(v.valid);
    EXPECT_EQ(v.command, 0x21);
    EXPECT_EQ(v.family, 0x11);
    EXPECT_EQ(v.source, "127.0.0.1 " + port);
    EXPECT_EQ(v.destination, "127.0.0.1 " + listen0);
    EXPECT_TRUE(v.tlvs.empty()) << "a plain listener has no TLS to tell of";

    std::string h = exchange(tunnels[1], "", &port);
    EXPECT_EQ(h, "PROXY TCP4 127.0.0.1 127.0.0.1 " + port + " " + listen1 + "\r\n");

    v = parseV2(exchange(tunnels[2], kV1FromDocNet, &port));
    EXPECT_EQ(v.source, "192.0.2.1 5555");
    EXPECT_EQ(v.destination, "198.51.100.2 443");
    const std::string v6 =
        kV2Sign + bytes({0x21, 0x21, 0,    36,   0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 7,
                         0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 8, 0, 80, 0, 81});
    EXPECT_EQ(exchange(tunnels[3], v6, &port), "PROXY TCP6 2001:db8::7 2001:db8::8 80 81\r\n");
    EXPECT_EQ(exchange(tunnels[3], kV2FromDocNet, &port), kV1FromDocNet);
    const std::string local = kV2Sign + bytes({0x20, 0x00, 0, 0});
    h = exchange(tunnels[3], local, &port);
    EXPECT_EQ(h, "PROXY TCP4 127.0.0.1 127.0.0.1 " + port + " " + std::to_string(tunnels[3].listenPort) + "\r\n");
    v = parseV2(exchange(tunnels[2], "PROXY UNKNOWN\r\n", &port));
    EXPECT_EQ(v.source, "127.0.0.1 " + port);
}

// A listener on every address: its connections' local address is theirs, and an IPv4 client of the
// IPv6 socket is named as IPv4; an IPv6 client as IPv6.
TEST_F(ProxyTest, EveryAddressListenersNameEachConnectionsOwnAddresses) {
    auto headers = std::make_shared<Headers>();
    LoopbackServer backend(headerThenEcho(headers));
    TunnelEntry t = tunnelTo(backend.port(), nullptr, {{"proxy-protocol", "v1"}});
    t.listenAddress = "";
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    const std::string listen = std::to_string(t.listenPort);

    Fd v4 = boundedClient(t.listenPort);
    const std::string v4Port = std::to_string(localPort(v4.get()));
    shutdownWrite(v4.get());
    readAll(v4.get());
    EXPECT_EQ(headers->at(0), "PROXY TCP4 127.0.0.1 127.0.0.1 " + v4Port + " " + listen + "\r\n");

    Fd v6(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 at{.sin6_family = AF_INET6, .sin6_port = htons(static_cast<uint16_t>(t.listenPort))};
    at.sin6_addr = in6addr_loopback;
    if (::connect(v6.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) GTEST_SKIP() << "no IPv6 loopback";
    setIoBound(v6.get(), 10);
    sockaddr_in6 mine{};
    socklen_t size = sizeof mine;
    ::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&mine), &size);
    shutdownWrite(v6.get());
    readAll(v6.get());
    EXPECT_EQ(headers->at(1), "PROXY TCP6 ::1 ::1 " + std::to_string(ntohs(mine.sin6_port)) + " " + listen + "\r\n");
}

// A TLS listener's v2 header tells of the client's TLS: the server name it asked for, the version, and
// the certificate it presented (verified, with its CN); over a TLS backend the header comes before the
// ClientHello.
TEST_F(ProxyTest, AV2HeaderCarriesTheClientsTls) {
    auto headers = std::make_shared<Headers>();
    LoopbackServer plainBackend(headerThenEcho(headers));
    SslCtx backendTls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_chain_file(backendTls.get(), server.cert.c_str());
    SSL_CTX_use_PrivateKey_file(backendTls.get(), server.key.c_str(), SSL_FILETYPE_PEM);
    LoopbackServer tlsBackend(headerThenEcho(headers, backendTls.get()));
    Json verifying = tlsListen(false);
    verifying["client-auth"] = "required";
    verifying["ca"] = {root};
    Json asking = tlsListen(false);
    asking["client-auth"] = "request";
    const std::vector<TunnelEntry> tunnels{
        tunnelTo(plainBackend.port(), verifying, {{"proxy-protocol", "v2"}}),
        tunnelTo(tlsBackend.port(), verifying, {{"proxy-protocol", "v2"}, {"tls", true}, {"server-verify", "skip"}}),
        tunnelTo(plainBackend.port(), asking, {{"proxy-protocol", "v2"}}),
    };
    TunnelDaemon daemon(tunnels);
    ASSERT_TRUE(daemon.ready(tunnels)) << daemon.proc().err();
    SslCtx withCert = withClientCertificate();
    struct Case {
        const char* what;
        size_t tunnel;
        SSL_CTX* ctx;
        int client;
        uint32_t verify;
        const char* commonName;
    } cases[] = {
        {"verified certificate", 0, withCert.get(), 0x07, 0, "client"},
        {"over a TLS backend", 1, withCert.get(), 0x07, 0, "client"},
        {"certificate asked for, not verified", 2, withCert.get(), 0x07, 1, "client"},
        {"no certificate", 2, trusting.get(), 0x01, 1, "<none>"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        TlsConn conn = TlsConn::connect(tunnels[c.tunnel].listenPort, c.ctx, "localhost");
        ASSERT_TRUE(conn.ok()) << c.what;
        const int clientPort = localPort(conn.fd());
        EXPECT_TRUE(echoes(conn, "over TLS")) << c.what;
        V2 v = parseV2(headers->at(i));
        ASSERT_TRUE(v.valid) << c.what;
        EXPECT_EQ(v.source, "127.0.0.1 " + std::to_string(clientPort)) << c.what;
        EXPECT_EQ(v.destination, "127.0.0.1 " + std::to_string(tunnels[c.tunnel].listenPort)) << c.what;
        EXPECT_EQ(v.tlvs[0x02], "localhost") << c.what;
        EXPECT_EQ(v.sslClient, c.client) << c.what;
        EXPECT_EQ(v.sslVerify, c.verify) << c.what;
        EXPECT_EQ(v.sslTlvs[0x21], SSL_get_version(conn.ssl())) << c.what;
        EXPECT_EQ(v.sslTlvs.count(0x22) ? v.sslTlvs[0x22] : "<none>", c.commonName) << c.what;
    }
}

TEST_F(ProxyTest, AnUnknownVersionAbortsTheStart) {
    TunnelEntry t = tunnelTo(freePort(), nullptr, {{"proxy-protocol", "v3"}});
    TunnelDaemon daemon({t});
    EXPECT_EQ(daemon.proc().wait(10s), 2);
    EXPECT_NE(daemon.proc().err().find("ABORTED: Tunnel " + t.name() +
                                       " connect settings is invalid.\n         Error: Invalid proxy-protocol "
                                       "setting: \"v3\".\n"),
              std::string::npos)
        << daemon.proc().err();
}

// A peer program (haproxy, nginx) run from a configuration in a temp dir, listening on `port`.
struct Peer {
    TempDir dir;
    std::optional<Background> proc;
    bool ready = false;
    Peer(const std::string& program, const std::string& config, int port,
         std::function<std::vector<std::string>(const std::string& configPath)> argv) {
        const std::string path = dir.write("peer.conf", config);
        proc.emplace(Spawn{.argv = argv(path), .file = program, .cwd = dir.path()});
        ready = waitListening(port);
    }
    std::string log() { return proc->err() + proc->out(); }
};

std::optional<Peer> haproxy(const std::string& config, int port) {
    const std::string program = findProgram("haproxy");
    if (program.empty()) return std::nullopt;
    return std::optional<Peer>(std::in_place, program, config, port, [&](const std::string& path) {
        return std::vector<std::string>{program, "-db", "-f", path};
    });
}

// haproxy in TCP mode with send-proxy-v2 in front of a listener that takes PROXY headers: the backend
// behind the tunnel learns the address of haproxy's client.
TEST_F(ProxyTest, BehindHaproxyTheTunnelPassesTheClientOn) {
    if (findProgram("haproxy").empty()) GTEST_SKIP() << "haproxy is missing";
    auto headers = std::make_shared<Headers>();
    LoopbackServer backend(headerThenEcho(headers));
    TunnelEntry t = tunnelTo(backend.port(), {{"proxy-protocol", true}}, {{"proxy-protocol", "v1"}});
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    const int front = freePort();
    std::optional<Peer> peer = haproxy(
        "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 10s\n"
        "  timeout server 10s\nfrontend f\n  bind 127.0.0.1:" +
            std::to_string(front) + "\n  default_backend b\nbackend b\n  server v 127.0.0.1:" +
            std::to_string(t.listenPort) + " send-proxy-v2\n",
        front);
    ASSERT_TRUE(peer->ready) << peer->log();
    Fd c = boundedClient(front);
    const std::string clientPort = std::to_string(localPort(c.get()));
    ASSERT_TRUE(sendAll(c.get(), "through haproxy"));
    shutdownWrite(c.get());
    EXPECT_EQ(readAll(c.get()), "through haproxy");
    EXPECT_EQ(headers->at(0), "PROXY TCP4 127.0.0.1 127.0.0.1 " + clientPort + " " + std::to_string(front) + "\r\n");
}

// haproxy with accept-proxy behind a tunnel whose backend side writes v2: haproxy sees the tunnel's
// client as its own, and the name that client asked the tunnel's TLS for.
TEST_F(ProxyTest, HaproxyBehindTheTunnelSeesTheClient) {
    if (findProgram("haproxy").empty()) GTEST_SKIP() << "haproxy is missing";
    const int port = freePort();
    std::optional<Peer> peer = haproxy(
        "defaults\n  mode http\n  timeout connect 5s\n  timeout client 10s\n  timeout server 10s\n"
        "frontend f\n  bind 127.0.0.1:" +
            std::to_string(port) +
            " accept-proxy\n  http-request return status 200 content-type text/plain lf-string "
            "\"%[src]:%[src_port] %[fc_pp_authority]\"\n",
        port);
    ASSERT_TRUE(peer->ready) << peer->log();
    TunnelEntry t = tunnelTo(port, tlsListen(false), {{"proxy-protocol", "v2"}});
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    TlsConn c = TlsConn::connect(t.listenPort, trusting.get(), "localhost");
    ASSERT_TRUE(c.ok());
    const std::string clientPort = std::to_string(localPort(c.fd()));
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    const std::string reply = c.readAll();
    EXPECT_TRUE(reply.ends_with("\r\n\r\n127.0.0.1:" + clientPort + " localhost")) << reply;
}

// nginx's stream module with proxy_protocol behind a tunnel whose backend side writes v1.
TEST_F(ProxyTest, NginxBehindTheTunnelSeesTheClient) {
    const std::string nginx = findProgram("nginx");
    const std::string module = "/usr/lib/nginx/modules/ngx_stream_module.so";
    if (nginx.empty() || ::access(module.c_str(), R_OK) != 0) GTEST_SKIP() << "nginx or its stream module is missing";
    const int port = freePort();
    TempDir logs;
    const std::string config = "load_module " + module +
                               ";\ndaemon off;\nmaster_process off;\nerror_log stderr;\npid " + logs.file("nginx.pid") +
                               ";\nevents {}\nstream {\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                               " proxy_protocol;\n    return \"$proxy_protocol_addr:$proxy_protocol_port "
                               "$proxy_protocol_server_port\";\n  }\n}\n";
    Peer peer(nginx, config, port, [&](const std::string& path) {
        return std::vector<std::string>{nginx, "-p", logs.path(), "-e", "stderr", "-c", path};
    });
    ASSERT_TRUE(peer.ready) << peer.log();
    TunnelEntry t = tunnelTo(port, nullptr, {{"proxy-protocol", "v1"}});
    TunnelDaemon daemon({t});
    ASSERT_TRUE(daemon.ready({t})) << daemon.proc().err();
    Fd c = boundedClient(t.listenPort);
    const std::string clientPort = std::to_string(localPort(c.get()));
    EXPECT_EQ(readAll(c.get()), "127.0.0.1:" + clientPort + " " + std::to_string(t.listenPort));
}

}  // namespace
