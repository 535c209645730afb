// Test peers on loopback: servers with a thread per connection, a black-hole backend, client helpers.
#include "support/peers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"

namespace vqtest {

// Gives tests both ends of a loopback connection. Client helpers open blocking sockets and move
// whole strings over them; LoopbackServer accepts connections and runs a handler for each on a
// thread, and the handlers made here use the same send and read helpers. Fd closes what a client
// holds, while the server closes the descriptor it lent to a handler, so a handler must not close
// it itself. BlackHole shares only the listener setup and keeps its queue occupied.
sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

namespace {

// A listening socket on 127.0.0.1 at port (0: an ephemeral one); returns the descriptor and sets port.
int listenLoopback(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopbackAddress(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("test listener");
    // With port 0 the kernel chooses the number during bind, so the address is read back to learn
    // it.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Whether /proc lists a listening TCP socket on the port (any local address); absent when /proc has
// no such table (not Linux).
std::optional<bool> procListening(int port) {
    char hexPort[8];
    // Port 8080 gives ":1F90", the form that ends a local address in the tables. The colon anchors
    // the match at the start of the port field.
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    bool readable = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        readable = true;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // 0A is the table's code for a listening socket. The heading line has "st" in this
            // column and so drops out.
            if (state == "0A" && local.ends_with(hexPort)) return true;
        }
    }
    if (!readable) return std::nullopt;
    return false;
}

}  // namespace

bool waitListening(int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) * kSlowBuildFactor;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<bool> listening = procListening(port);
        if (!listening) return bool(connectLoopback(port));
        if (*listening) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this check, assigning an object to itself would close the descriptor and then keep
    // its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Fd connectLoopback(int port, int receiveBuffer) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopbackAddress(port);
    if (fd && receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // On failure the local Fd closes the socket as it goes out of scope, and the caller gets an
    // empty one.
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns writing to a departed peer into an error and a false return;
        // otherwise SIGPIPE could end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string readAll(int fd, bool* ended) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A receive that runs into setIoBound's limit lands here with -1 too, so it reports
            // false just as a reset does. The bytes read before it are still returned.
            if (ended) *ended = n == 0;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void cork(int fd, bool on) {
    const int value = on ? 1 : 0;
#if defined(TCP_CORK)
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#elif defined(TCP_NOPUSH)
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOPUSH, &value, sizeof value);
#endif
}

void resetOnClose(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void setIoBound(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd boundedClient(int port) {
    Fd fd = connectLoopback(port);
    // Set after the connect, so the bound covers reads and writes but not the connect itself.
    if (fd) setIoBound(fd.get(), 15);
    return fd;
}

bool echoes(int fd, std::string_view data) {
    // Everything is sent before anything is read, so data has to fit in the buffers along the way;
    // roundTrip suits larger amounts.
    if (!sendAll(fd, data)) return false;
    std::string got(data.size(), '\0');
    // MSG_WAITALL keeps receiving until the full size is there. An end of stream, an error or the
    // time limit gives a smaller count and so false.
    return ::recv(fd, got.data(), got.size(), MSG_WAITALL) == static_cast<ssize_t>(got.size()) && got == data;
}

std::string roundTrip(int port, std::string_view data, bool* ended) {
    Fd c = boundedClient(port);
    if (!c) return "<no connection>";
    // Sending and reading at once: a peer that answers as it reads would otherwise fill both ways.
    std::thread sender([&] {
        sendAll(c.get(), data);
        shutdownWrite(c.get());
    });
    std::string got = readAll(c.get(), ended);
    // The sender borrows c and data by reference, so it must finish before this function returns.
    sender.join();
    return got;
}

std::string payload(size_t bytes, uint32_t seed) {
    std::string out(bytes, '\0');
    // Xorshift stays at zero forever once its state is zero; with seed 0 the first constant alone
    // is the state, which avoids that.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) * 0xBF58476D1CE4E5B9ull);
    // Eight bytes a step: tests make payloads of many MiB, and the sanitizer builds are slow per step.
    for (size_t i = 0; i < bytes; i += sizeof x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last step copies only what remains: for 20 bytes the steps start at 0, 8 and 16, and
        // the third copies 4.
        std::memcpy(out.data() + i, &x, std::min(sizeof x, bytes - i));
    }
    return out;
}

std::string digest(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ull;
    // FNV-1a: xor the byte, then multiply, wrapping at 64 bits, so the order of the bytes counts
    // as well as their values.
    for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ull;
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes, fnv %016llx", data.size(), static_cast<unsigned long long>(h));
    return text;
}

LoopbackServer::LoopbackServer(Handler handler, int port) : handler_(std::move(handler)), port_(port) {
    // The port listens before the acceptor thread starts, so a client may connect as soon as the
    // constructor returns. port_ goes in as the wanted port and comes out as the real one.
    listenFd_ = listenLoopback(SOMAXCONN, port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Tested before the descriptor, because the destructor sets the flag and then wakes
        // accept4. A client that slips in at that moment is closed without reaching the handler.
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++accepted_;
        std::lock_guard lock(mu_);
        // Listed before its worker exists, so the worker's erase finds it.
        open_.push_back(fd);
        workers_.emplace_back([this, fd] {
            handler_(fd);
            // Erasing and closing under one lock keeps the destructor from shutting down a number
            // that was already closed and perhaps given to another socket.
            std::lock_guard lock(mu_);
            std::erase(open_, fd);
            ::close(fd);
        });
    }
}

bool LoopbackServer::waitAccepted(int n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Counts connections taken since the start, including those already ended.
    while (accepted_.load() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended, no worker or open descriptor can be added, so workers_ may be
    // walked below without the lock.
    acceptor_.join();
    ::close(listenFd_);
    {
        // Shutdown wakes handlers blocked on their sockets but leaves the closing to their
        // workers. The lock must be released before the joins, since a worker needs it to finish.
        std::lock_guard lock(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
}

LoopbackServer::Handler echoHandler() {
    return [](int fd) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !sendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
        }
        shutdownWrite(fd);
    };
}

LoopbackServer::Handler echoOrResetHandler() {
    return [](int fd) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        // Only the first receive is examined, so "reset" counts when all five letters arrive in
        // it.
        if (std::string_view(buf, static_cast<size_t>(n)).starts_with("reset")) {
            sendAll(fd, payload(256 << 10, 14));
            // The reset itself happens when the server closes the descriptor after this handler
            // returns.
            resetOnClose(fd);
            return;
        }
        sendAll(fd, std::string_view(buf, static_cast<size_t>(n)));
        echoHandler()(fd);
    };
}

LoopbackServer::Handler exchangeHandler(std::string reply, std::shared_ptr<Received> into, bool afterEnd) {
    return [reply = std::move(reply), into, afterEnd](int fd) {
        auto answer = [&] {
            sendAll(fd, reply);
            shutdownWrite(fd);
        };
        std::thread sender;
        if (!afterEnd) sender = std::thread(answer);
        bool ended = false;
        std::string got = readAll(fd, &ended);
        if (afterEnd) answer();
        // Joined before the result is stored, so a connection that waitFor sees has finished its
        // reply, whether sent or failed.
        if (sender.joinable()) sender.join();
        // Entries follow the order in which connections end, not the order of accepting; data and
        // clean share an index because both grow under this lock.
        std::lock_guard lock(into->mu);
        into->data.push_back(std::move(got));
        into->clean.push_back(ended);
        into->cv.notify_all();
    };
}

bool Received::waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return data.size() >= n; });
}

BlackHole::BlackHole() {
    // Backlog 0 leaves room for one finished handshake in the accept queue; once a connection takes
    // it, the kernel drops every further SYN without an answer. The filler's handshake runs in the
    // kernel's network processing, which may come after the connect call has returned, and after a
    // SYN sent meanwhile from another processor: only the listener turning readable tells that the
    // filler is in the queue.
    listen_ = Fd(listenLoopback(0, port_));
    // Non-blocking, so the connect returns at once and the poll below does the waiting. Holding
    // the filler as a member keeps its end open for the life of the object.
    filler_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a = loopbackAddress(port_);
    ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd queued{listen_.get(), POLLIN, 0};
    if (::poll(&queued, 1, 10000 * kSlowBuildFactor) != 1) throw std::runtime_error("black hole: no filler queued");
}

}  // namespace vqtest
