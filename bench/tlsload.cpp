// Load generator and backends for the TLS benchmark: bulk senders and receivers, a handshake loop,
// idle connections held open, and sink, source and echo servers, each over TLS or plain TCP.
//
//   tlsload server --port P --role sink|source|echo [--bytes N] [--cert C --key K]
//   tlsload send|receive --port P --bytes N [--tls]
//   tlsload handshakes --port P --clients K --seconds S
//   tlsload idle --port P --count N [--tls]
//
// Clients print one JSON line; servers print "ready" once listening; idle prints "ready" once every
// connection has carried a byte each way, and closes them all when its standard input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Filled by main before a mode starts and only read afterwards; keys are stored without their
// leading dashes.
std::map<std::string, std::string> options;

std::string opt(const std::string& name, const std::string& fallback = "") {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
}
// An absent option gives the fallback. An option given without a value was stored as "1", so it
// reads as 1 here.
long long num(const std::string& name, long long fallback = 0) {
    std::string v = opt(name);
    return v.empty() ? fallback : std::stoll(v);
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "tlsload: %s\n", what.c_str());
    std::exit(1);
}

// Servers bind to this address and clients dial it, so all traffic stays on 127.0.0.1. Address and
// port must be in network byte order.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Returns only a connected socket: a refused connection ends the whole process instead of being
// reported to the caller.
int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect: " + std::string(strerror(errno)));
    // Without this, Nagle's algorithm could hold back small writes, such as the single bytes
    // exchanged by the handshake and idle modes.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One connection, TLS or plain, with blocking calls.
struct Conn {
    // A value of -1 marks a connection that failed or was closed. There is no destructor and
    // copies share the descriptor, so exactly one copy may call close().
    int fd = -1;
    // Null selects the plain TCP path in each method; otherwise it is owned by the connection and
    // freed by close().
    SSL* ssl = nullptr;

    long read(char* buf, size_t len) {
        if (!ssl) return ::recv(fd, buf, len, 0);
        int n = SSL_read(ssl, buf, static_cast<int>(len));
        // OpenSSL keeps its error queue per thread, so entries left here would still be present
        // for the next connection on this thread.
        if (n <= 0) ERR_clear_error();
        return n;
    }
    // Sends the whole buffer or returns false; a partial send advances the pointer and tries the
    // rest.
    bool write(const char* buf, size_t len) {
        while (len > 0) {
            // The flag covers the plain path only. For SSL_write, it is main ignoring SIGPIPE that
            // turns a vanished peer into an error return.
            long n = ssl ? SSL_write(ssl, buf, static_cast<int>(len)) : ::send(fd, buf, len, MSG_NOSIGNAL);
            if (n <= 0) return false;
            buf += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    // The end of this side's stream: close_notify, or a TCP half-close.
    void endSend() {
        // The first SSL_shutdown call sends close_notify without waiting for the peer's, so
        // callers can go on reading afterwards.
        if (ssl)
            SSL_shutdown(ssl);
        else
            ::shutdown(fd, SHUT_WR);
    }
    void close() {
        // SSL_set_fd does not hand over ownership of the descriptor, so freeing the SSL object
        // leaves the socket open and it has to be closed separately.
        if (ssl) SSL_free(ssl);
        ::close(fd);
        ssl = nullptr;
        fd = -1;
    }
};

SSL_CTX* clientContext(bool onlyTls13) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // every handshake a full one
    // Offering one group fixes the key exchange for every run; a server that does not support it
    // fails the handshake.
    if (SSL_CTX_set1_groups_list(ctx, "X25519") != 1) die("groups");
    if (onlyTls13) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    return ctx;
}

// A null ctx gives plain TCP. A failed TLS handshake returns a connection whose fd is -1, which
// callers must test before using it.
Conn connectTo(int port, SSL_CTX* ctx) {
    Conn c;
    c.fd = dial(port);
    if (ctx) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, c.fd);
        if (SSL_connect(c.ssl) != 1) {
            ERR_clear_error();
            c.close();
        }
    }
    return c;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int bulk(bool sending) {
    SSL_CTX* ctx = options.count("tls") ? clientContext(false) : nullptr;
    const long long bytes = num("bytes");
    Conn c = connectTo(static_cast<int>(num("port")), ctx);
    if (c.fd < 0) die("handshake failed");
    std::vector<char> buf(256 << 10, 'x');
    long long moved = 0;
    // The clock starts after connecting, so the TCP and TLS setup is not part of the measured
    // time.
    Clock::time_point start = Clock::now();
    if (sending) {
        // Whole buffers of 262144 bytes are sent, so the total is rounded up: for --bytes 300000
        // two buffers go out and 524288 is reported.
        for (; moved < bytes; moved += static_cast<long long>(buf.size()))
            if (!c.write(buf.data(), buf.size())) die("write failed");
        // Announcing the end lets the server finish and answer with its own. Waiting for that
        // keeps the clock running past the moment the last buffer merely entered the local socket.
        c.endSend();
        while (c.read(buf.data(), buf.size()) > 0) {  // until the relay passes the backend's end on
        }
    } else {
        // An orderly end and a read error both stop the loop; a transfer cut short shows up as
        // moved < bytes and gives exit status 1.
        for (long n; (n = c.read(buf.data(), buf.size())) > 0;) moved += n;
    }
    double seconds = secondsSince(start);
    std::printf("{\"bytes\": %lld, \"seconds\": %.6f}\n", moved, seconds);
    c.close();
    return moved >= bytes ? 0 : 1;
}

int handshakes() {
    SSL_CTX* ctx = clientContext(true);
    const int port = static_cast<int>(num("port"));
    const Clock::time_point start = Clock::now();
    const auto until = start + std::chrono::milliseconds(static_cast<long long>(num("seconds", 5) * 1000));
    std::atomic<long long> done{0}, failed{0};
    std::vector<std::thread> clients;
    for (long long i = 0; i < num("clients", 1); ++i) {
        // The threads capture locals by reference, which holds because they are joined before this
        // function returns. They share one context, but each loop pass makes a new connection.
        clients.emplace_back([&] {
            char byte = 'x';
            // The deadline is checked only between connections, so one already started runs to its
            // end and is counted.
            while (Clock::now() < until) {
                Conn c = connectTo(port, ctx);
                // A byte each way: the relay has finished its side of the handshake and reached the backend.
                bool ok = c.fd >= 0 && c.write(&byte, 1) && c.read(&byte, 1) == 1;
                // A failed handshake has already closed its socket. A connection that failed
                // later, in the byte exchange, still needs closing here.
                if (c.fd >= 0) {
                    c.endSend();
                    c.close();
                }
                ++(ok ? done : failed);
            }
        });
    }
    for (auto& t : clients) t.join();
    // Until the last client's last handshake, which may end after the deadline.
    std::printf("{\"handshakes\": %lld, \"failed\": %lld, \"seconds\": %.3f}\n", done.load(), failed.load(),
                secondsSince(start));
    return 0;
}

int idle() {
    SSL_CTX* ctx = options.count("tls") ? clientContext(false) : nullptr;
    std::vector<Conn> held;
    for (long long i = 0; i < num("count"); ++i) {
        Conn c = connectTo(static_cast<int>(num("port")), ctx);
        char byte = 'x';
        if (c.fd < 0 || !c.write(&byte, 1) || c.read(&byte, 1) != 1) die("idle connection " + std::to_string(i));
        // The copy keeps the descriptor and SSL object alive after c goes out of scope, since
        // nothing closes them automatically.
        held.push_back(c);
    }
    std::printf("ready\n");
    // Standard output is fully buffered when it is a pipe, so without the flush a waiting parent
    // would not see the line.
    std::fflush(stdout);
    char sink[256];
    // Input is discarded; the loop only blocks until end of file or an error.
    while (::read(0, sink, sizeof sink) > 0) {
    }
    for (Conn& c : held) c.close();
    return 0;
}

// Runs on its own thread and owns fd, closing it on every path. A failed TLS accept ends this
// connection only.
void serveOne(int fd, SSL_CTX* ctx, const std::string& role, long long bytes) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c{fd, nullptr};
    if (ctx) {
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) {
            ERR_clear_error();
            c.close();
            return;
        }
    }
    std::vector<char> buf(256 << 10, 'y');
    if (role == "source") {
        // Rounds up to whole buffers as the bulk sender does: --bytes 1 sends 262144 bytes, and 0
        // sends none.
        for (long long sent = 0; sent < bytes; sent += static_cast<long long>(buf.size()))
            if (!c.write(buf.data(), buf.size())) break;
        c.endSend();
        // Waits for the client's end before closing, because closing a socket with unread input
        // can reset the connection and lose data still on its way.
        while (c.read(buf.data(), buf.size()) > 0) {
        }
    } else {
        // Any role other than source and echo only reads and discards. Echo writes each piece back
        // before reading the next.
        for (long n; (n = c.read(buf.data(), buf.size())) > 0;)
            if (role == "echo" && !c.write(buf.data(), static_cast<size_t>(n))) break;
        // Answers the client's end of stream; a bulk sender waits for this before it stops its
        // clock.
        c.endSend();
    }
    c.close();
}

int server() {
    SSL_CTX* ctx = nullptr;
    // The presence of a certificate option alone decides between TLS and plain TCP; ctx stays null
    // for plain.
    if (!opt("cert").empty()) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx, opt("cert").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, opt("key").c_str(), SSL_FILETYPE_PEM) != 1)
            die("server certificate");
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(static_cast<int>(num("port")));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) die("listen");
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string role = opt("role", "echo");
    const long long bytes = num("bytes");
    for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) continue;
        // The thread gets its own copies of the arguments, including the role string. It is
        // detached because the accept loop never ends and so never joins.
        std::thread(serveOne, conn, ctx, role, bytes).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) die("usage: tlsload MODE [--option value ...]");
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0) die("unexpected " + key);
        // An option followed by another option, or by nothing, is a flag. With "--port 9000 --tls
        // --count 3", port is "9000", tls is "1" and count is "3". A repeated option keeps its
        // last value.
        bool flag = i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0;
        options[key.substr(2)] = flag ? "1" : argv[++i];
    }
    const std::string mode = argv[1];
    if (mode == "server") return server();
    if (mode == "send" || mode == "receive") return bulk(mode == "send");
    if (mode == "handshakes") return handshakes();
    if (mode == "idle") return idle();
    die("unknown mode " + mode);
}
