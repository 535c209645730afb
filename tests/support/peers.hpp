// Test peers on loopback: small TCP servers with one thread per connection (echo, exchange, custom
// handlers), a backend that never completes a handshake, and blocking client helpers and payloads.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vqtest {

// A descriptor closed at the end of its scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// 127.0.0.1:port as a socket address.
sockaddr_in loopbackAddress(int port);

// A blocking TCP connection to 127.0.0.1:port; empty when the connect fails. A receive buffer size
// above 0 is asked for before the connect, so the window the peer sees is that small from the start.
Fd connectLoopback(int port, int receiveBuffer = 0);
bool sendAll(int fd, std::string_view data);
// Reads until end of stream or an error; `ended` tells which (true: a clean end of stream).
std::string readAll(int fd, bool* ended = nullptr);
void shutdownWrite(int fd);
// While corked, what is sent waits in the socket, so that what is sent until the uncork (and a FIN)
// leaves in one segment.
void cork(int fd, bool on);
// Makes the last close of the socket a reset instead of an orderly end (SO_LINGER 0).
void resetOnClose(int fd);
// Fails reads and writes of the descriptor that block longer than the bound, so a broken relay
// makes a test fail instead of hanging.
void setIoBound(int fd, int seconds);
// A connection to 127.0.0.1:port whose reads and writes give up after 15 seconds; empty when the connect
// fails.
Fd boundedClient(int port);
// Sends `data` and reads it back on a connection that stays open: whether it came back unchanged.
bool echoes(int fd, std::string_view data);
// On a new bounded connection, sends `data` and ends the sending side while reading until the peer
// ends the connection: what came back ("<no connection>" when the connect failed). `ended` as readAll.
std::string roundTrip(int port, std::string_view data, bool* ended = nullptr);

// Deterministic pseudo-random bytes; different seeds give different payloads.
std::string payload(size_t bytes, uint32_t seed);
// A short text identifying the content, for messages about payloads too large to print.
std::string digest(std::string_view data);

// Waits (boundedly) until something listens on 127.0.0.1:port, without connecting to it: a daemon
// reports its start before its listeners are open, and a probe connection would be relayed.
bool waitListening(int port);

// A TCP server on 127.0.0.1 (an ephemeral port unless one is given) that runs `handler` on a thread of its own for
// every accepted connection, the connection's descriptor as argument (the server closes it after
// the handler returns). Destruction stops accepting, shuts down connections still open and joins.
class LoopbackServer {
public:
    using Handler = std::function<void(int fd)>;
    explicit LoopbackServer(Handler handler, int port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Connects finish before the server has taken them off the queue: wait for the count, bounded.
    bool waitAccepted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void acceptLoop();

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

// Sends back everything it receives; after the client's end of stream it ends its own sending side.
LoopbackServer::Handler echoHandler();

// Echoes, except that a connection whose first bytes start with "reset" gets 256 KiB and then a
// reset instead of an orderly end.
LoopbackServer::Handler echoOrResetHandler();

// What an exchange backend received on one connection, filled when the connection ends.
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> data;
    std::vector<bool> clean;  // per connection: its reading ended by end of stream, not by a reset
    // Waits (boundedly) until `n` connections have reported; false when they did not.
    bool waitFor(size_t n);
};
// Sends `reply` and ends its sending side while reading everything the client sends, at the same
// time; what arrived is appended to `into`. With afterEnd, the reply waits for the client's end of
// stream instead (a request-then-reply peer).
LoopbackServer::Handler exchangeHandler(std::string reply, std::shared_ptr<Received> into, bool afterEnd = false);

// A listening port on 127.0.0.1 whose accept queue is full and never served: a connect to it gets
// no answer at all, so a dial there waits until its time limit.
class BlackHole {
public:
    BlackHole();
    int port() const { return port_; }

private:
    Fd listen_;
    int port_ = 0;
    Fd filler_;
};

}  // namespace vqtest
