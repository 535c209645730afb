// Thousands of loopback connections without a thread each: the echo server's child process and the
// client that holds every connection while it moves and checks data.
#include "support/mass.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/peers.hpp"

namespace vqtest {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left as an epoll_wait timeout. A passed deadline gives 0 rather than a negative
// number, which epoll_wait would take as "wait for ever". The cast rounds down, so with 0.9 ms
// left the wait returns at once and the caller's loop looks at the clock again.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The tag comes back with each event and is how the loops find the connection. EPOLL_CTL_MOD
// replaces the whole registration, so a change of interest has to pass the same tag again.
void watch(int epoll, int op, int fd, uint32_t events, uint32_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = tag;
    ::epoll_ctl(epoll, op, fd, &ev);
}

// ---- The echo server's child -------------------------------------------------------------------

struct EchoConn {
    int fd = -1;
    std::string pending;  // read but not yet written back; nothing more is read until it is gone
};

// Serves until the control descriptor reports the end of its pipe.
[[noreturn]] void serveEcho(int listenFd, int control) {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Connections are tagged with their slot numbers, counted up from 0; the listener and the
    // control pipe take the two highest values to stay clear of them.
    constexpr uint32_t kListen = UINT32_MAX, kControl = UINT32_MAX - 1;
    watch(epoll, EPOLL_CTL_ADD, listenFd, EPOLLIN, kListen);
    watch(epoll, EPOLL_CTL_ADD, control, EPOLLIN, kControl);
    std::vector<EchoConn> conns;
    std::vector<uint32_t> freeSlots;
    // Slots are reused, not erased: the registered tags are indexes into `conns`, and erasing one
    // would shift those after it. Closing the descriptor also takes it out of the epoll set. A
    // descriptor appears at most once in a batch, so a slot reused within the batch has no older
    // event left.
    auto drop = [&](uint32_t slot) {
        ::close(conns[slot].fd);
        conns[slot] = {};
        freeSlots.push_back(slot);
    };
    std::array<epoll_event, 256> events;
    std::vector<char> buf(64 << 10);
    for (;;) {
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            uint32_t tag = events[i].data.u32;
            // _exit skips the exit handlers and stdio buffers that the child copied from the test
            // process.
            if (tag == kControl) ::_exit(0);
            if (tag == kListen) {
                // Accepts until the queue is empty, so one wake-up takes in a whole burst. The
                // listener must be non-blocking, or the last call would stall the echo.
                for (int fd; (fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    uint32_t slot = static_cast<uint32_t>(conns.size());
                    if (!freeSlots.empty()) {
                        slot = freeSlots.back();
                        freeSlots.pop_back();
                    } else {
                        conns.emplace_back();
                    }
                    conns[slot].fd = fd;
                    watch(epoll, EPOLL_CTL_ADD, fd, EPOLLIN, slot);
                }
                continue;
            }
            // The reference stays valid for the rest of this turn: `conns` grows only in the
            // accept branch above, which does not come here.
            EchoConn& c = conns[tag];
            // Pending bytes go out before anything new is read. That keeps the echo in order and
            // limits what is held per connection to one read, 64 KiB.
            if (!c.pending.empty()) {
                ssize_t put = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
                if (put < 0 && errno != EAGAIN) {
                    drop(tag);
                    continue;
                }
                if (put > 0) c.pending.erase(0, static_cast<size_t>(put));
                if (c.pending.empty()) watch(epoll, EPOLL_CTL_MOD, c.fd, EPOLLIN, tag);
                continue;
            }
            ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) {  // the client is done (or gone): so is the echo
                drop(tag);
                continue;
            }
            ssize_t put = ::send(c.fd, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN) {
                drop(tag);
                continue;
            }
            // This includes put == -1 with EAGAIN, where everything is kept. If 65536 bytes were
            // read and 20000 sent, the last 45536 become `pending`. Waiting for EPOLLOUT alone
            // stops the reading, so TCP flow control holds the client back.
            if (put < got) {
                c.pending.assign(buf.data() + (put > 0 ? put : 0), buf.data() + got);
                watch(epoll, EPOLL_CTL_MOD, c.fd, EPOLLOUT, tag);
            }
        }
    }
}

// ---- The pattern -------------------------------------------------------------------------------

uint64_t mix(uint64_t x) {
    // Each step can be undone (adding a constant, xor with a right shift of itself, multiplying by
    // an odd number), so different inputs give different results.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Bytes [offset, offset + n) of connection `index`'s data.
void fillPattern(uint32_t index, uint64_t offset, unsigned char* out, size_t n) {
    // A byte depends only on the index and its position, so received data can be checked piece by
    // piece however the stream was cut. Position 13 of connection 2 lies in word 13 >> 3 = 1 at
    // byte 13 & 7 = 5: mix((2 << 40) ^ 1) shifted right by 40 bits.
    for (size_t i = 0; i < n; ++i) {
        uint64_t at = offset + i;
        out[i] = static_cast<unsigned char>(mix((static_cast<uint64_t>(index) << 40) ^ (at >> 3)) >> ((at & 7) * 8));
    }
}

constexpr size_t kChunk = 16 << 10;

}  // namespace

// The listener is opened before the fork, so the parent knows the port and clients can connect as
// soon as the constructor returns; the kernel queues them until the child accepts.
EchoProcess::EchoProcess() {
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd, SOMAXCONN) != 0)
        throw std::runtime_error("echo process listener");
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int pipeFds[2];
    // Nothing is written to this pipe: the child wakes when the last write end closes. So the
    // child must close its own copy of that end, and close-on-exec keeps programs the test starts
    // from holding another.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("echo process pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("echo process fork");
    if (pid_ == 0) {
        ::close(pipeFds[1]);
        serveEcho(listenFd, pipeFds[0]);
    }
    ::close(pipeFds[0]);
    ::close(listenFd);
    // The parent has given up its copy of the listener, so once the child is gone the port refuses
    // connections instead of queueing them.
    control_ = pipeFds[1];
}

void EchoProcess::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once the child is reaped its number may be given to another process; -1 keeps a second call
    // and the destructor from signalling it.
    pid_ = -1;
}

// Closing the pipe asks the child to leave. It gets 500 waits of 10 ms, about 5 seconds, before
// SIGKILL; either way it is reaped.
EchoProcess::~EchoProcess() {
    ::close(control_);
    if (pid_ < 0) return;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// ---- The client --------------------------------------------------------------------------------

struct MassClient::Conn {
    enum class State { Unused, Connecting, Handshaking, Open, Failed };
    int fd = -1;
    SSL* ssl = nullptr;
    State state = State::Unused;
    // Progress within the current exchange, and also the next positions to send and to check in
    // the pattern.
    uint64_t sent = 0, received = 0;
};

// `conns_` gets its full size here and is not resized later, so an element's distance from data()
// serves as its epoll tag and its pattern index.
MassClient::MassClient(int port, int count, SSL_CTX* tls)
    : port_(port), tls_(tls), conns_(static_cast<size_t>(count)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

MassClient::~MassClient() {
    closeAll();
    ::close(epoll_);
}

// Keeps the first problem only, as later ones may just follow from it. The descriptor leaves the
// epoll set but stays open until closeAll(). Callers adjust their own `busy` count.
void MassClient::fail(Conn& c, const std::string& why) {
    if (problem_.empty()) problem_ = "connection " + std::to_string(&c - conns_.data()) + ": " + why;
    if (c.fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.state = Conn::State::Failed;
}

int MassClient::connectAll(std::chrono::seconds bound, int inFlight) {
    const Clock::time_point deadline = Clock::now() + bound;
    size_t next = 0;
    int busy = 0;
    std::array<epoll_event, 256> events;
    while ((next < conns_.size() || busy > 0) && Clock::now() < deadline) {
        // `busy` counts the connections registered with epoll. The failures inside this loop
        // happen before the increment, so they do not lower it.
        for (; next < conns_.size() && busy < inFlight; ++next) {
            Conn& c = conns_[next];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) {
                fail(c, std::string("socket: ") + std::strerror(errno));
                continue;
            }
            sockaddr_in a = loopbackAddress(port_);
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
                fail(c, std::string("connect: ") + std::strerror(errno));
                continue;
            }
            c.state = Conn::State::Connecting;
            watch(epoll_, EPOLL_CTL_ADD, c.fd, EPOLLOUT, static_cast<uint32_t>(next));
            ++busy;
        }
        int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), remainingMs(deadline));
        for (int i = 0; i < n; ++i) {
            Conn& c = conns_[events[i].data.u32];
            // Writable means the connect has ended, well or badly; SO_ERROR tells which.
            if (c.state == Conn::State::Connecting) {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    fail(c, std::string("connect: ") + std::strerror(error));
                    --busy;
                    continue;
                }
                if (!tls_) {
                    // An open connection leaves the epoll set: idle but writable, it would wake
                    // every wait, and exchange() registers it afresh with EPOLL_CTL_ADD.
                    c.state = Conn::State::Open;
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                    --busy;
                    continue;
                }
                c.ssl = SSL_new(tls_);
                SSL_set_fd(c.ssl, c.fd);
                SSL_set_connect_state(c.ssl);
                // Both modes serve step(), which accepts partial writes and repeats a blocked
                // write from a different stack buffer.
                SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
                c.state = Conn::State::Handshaking;
            }
            // A socket that has just connected falls through to here, so its handshake starts in
            // the same event; later events resume it.
            int r = SSL_do_handshake(c.ssl);
            if (r == 1) {
                c.state = Conn::State::Open;
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                --busy;
                continue;
            }
            int why = SSL_get_error(c.ssl, r);
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
                uint32_t tag = events[i].data.u32;
                watch(epoll_, EPOLL_CTL_MOD, c.fd, why == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT, tag);
                continue;
            }
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            ERR_clear_error();
            fail(c, std::string("handshake: ") + text);
            --busy;
        }
    }
    // Connections still connecting or handshaking at the deadline are not counted.
    int open = 0;
    for (const Conn& c : conns_) open += c.state == Conn::State::Open;
    return open;
}

// Moves what it can on one connection; true once the connection is finished, verified or failed.
bool MassClient::step(Conn& c, uint32_t events, uint64_t bytes) {
    const uint32_t tag = static_cast<uint32_t>(&c - conns_.data());
    std::array<unsigned char, kChunk> out, expected;
    if (c.sent < bytes && (events & EPOLLOUT)) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - c.sent));
        fillPattern(tag, c.sent, out.data(), n);
        ssize_t put;
        if (c.ssl) {
            int r = SSL_write(c.ssl, out.data(), static_cast<int>(n));
            int why = r > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, r);
            if (why != SSL_ERROR_NONE && why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
                fail(c, "write failed");
                return true;
            }
            // A blocked TLS write counts as no progress. With `sent` unchanged, the next call
            // builds the same bytes and length again, as OpenSSL expects of a repeated write.
            put = r > 0 ? r : 0;
        } else {
            put = ::send(c.fd, out.data(), n, MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN) {
                fail(c, std::string("send: ") + std::strerror(errno));
                return true;
            }
        }
        if (put > 0) c.sent += static_cast<uint64_t>(put);
        // With everything sent, EPOLLOUT must go, or the writable socket would wake the loop
        // without pause while the echo is on its way.
        if (c.sent == bytes) watch(epoll_, EPOLL_CTL_MOD, c.fd, EPOLLIN, tag);
    }
    // Reads until nothing is left. TLS needs this: bytes already taken into the SSL object do not
    // make the descriptor readable again, so epoll would not report them.
    for (;;) {
        ssize_t got;
        if (c.ssl) {
            int r = SSL_read(c.ssl, out.data(), static_cast<int>(out.size()));
            int why = r > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, r);
            if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) break;
            if (why != SSL_ERROR_NONE) {
                fail(c, "the connection ended after " + std::to_string(c.received) + " bytes");
                return true;
            }
            got = r;
        } else {
            got = ::recv(c.fd, out.data(), out.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EAGAIN) break;
            if (got <= 0) {
                fail(c, "the connection ended after " + std::to_string(c.received) + " bytes");
                return true;
            }
        }
        size_t n = static_cast<size_t>(got);
        // Checked before the comparison: with 100 bytes expected and 90 received, a read of 20
        // fails here.
        if (c.received + n > bytes) {
            fail(c, "more bytes came back than were sent");
            return true;
        }
        fillPattern(tag, c.received, expected.data(), n);
        if (std::memcmp(out.data(), expected.data(), n) != 0) {
            fail(c, "corrupted data after " + std::to_string(c.received) + " bytes");
            return true;
        }
        c.received += n;
    }
    return c.received == bytes;
}

int MassClient::exchange(uint64_t bytes, std::chrono::seconds bound, int window) {
    const Clock::time_point deadline = Clock::now() + bound;
    size_t next = 0;
    int busy = 0, verified = 0;
    std::array<epoll_event, 256> events;
    while (Clock::now() < deadline) {
        for (; next < conns_.size() && busy < window; ++next) {
            Conn& c = conns_[next];
            if (c.state != Conn::State::Open) continue;
            c.sent = c.received = 0;
            watch(epoll_, EPOLL_CTL_ADD, c.fd, EPOLLIN | EPOLLOUT, static_cast<uint32_t>(next));
            ++busy;
        }
        if (busy == 0) break;
        int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), remainingMs(deadline));
        for (int i = 0; i < n; ++i) {
            Conn& c = conns_[events[i].data.u32];
            if (c.state != Conn::State::Open || !step(c, events[i].events, bytes)) continue;
            --busy;
            // step() also returns true for a failed connection, which frees its place in the
            // window but is not verified; fail() has already unregistered it.
            if (c.state != Conn::State::Open) continue;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            ++verified;
            verifiedBytes_ += bytes;
        }
    }
    if (busy > 0 && problem_.empty()) problem_ = std::to_string(busy) + " exchanges unfinished at the deadline";
    return verified;
}

int MassClient::quiet() const {
    int count = 0;
    for (const Conn& c : conns_) {
        char byte;
        // Only EAGAIN means open and silent. A waiting byte gives 1, an end of stream 0, and a
        // reset another errno; peeking leaves the byte in place.
        if (c.state == Conn::State::Open && ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN)
            ++count;
    }
    return count;
}

void MassClient::closeAll() {
    for (Conn& c : conns_) {
        // SSL_set_fd leaves the descriptor to its owner, so it is closed separately. The reset
        // afterwards makes a second closeAll() do nothing.
        if (c.ssl) SSL_free(c.ssl);
        if (c.fd >= 0) ::close(c.fd);
        c = {};
    }
}

}  // namespace vqtest
