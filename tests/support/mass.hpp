// Thousands of loopback connections without a thread each: an echo server in a child process of its
// own, and a client that holds every connection open at once while it moves and checks data on
// them, over plain TCP or TLS. Both wait with epoll.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vqtest {

// An echo server in a forked child, so its descriptors do not count against the test's own limit.
// Start it before the test starts any thread. It ends with its object.
class EchoProcess {
public:
    EchoProcess();
    ~EchoProcess();
    EchoProcess(const EchoProcess&) = delete;
    EchoProcess& operator=(const EchoProcess&) = delete;

    int port() const { return port_; }
    // Ends the server at once, as a crash would: the kernel closes its connections.
    void kill();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int control_ = -1;  // the child ends when this closes
};

// Connections to 127.0.0.1:port held by one thread. With a TLS client context every connection
// completes a handshake first.
class MassClient {
public:
    MassClient(int port, int count, SSL_CTX* tls = nullptr);
    ~MassClient();
    MassClient(const MassClient&) = delete;
    MassClient& operator=(const MassClient&) = delete;

    // Opens every connection (at most `inFlight` connecting or handshaking at a time) and keeps them
    // open; returns how many got through. Stops at the deadline.
    int connectAll(std::chrono::seconds bound, int inFlight = 256);
    // Each open connection sends `bytes` of its pattern and reads them back, `window` connections
    // at a time; returns how many got every byte back unchanged. The connections stay open.
    int exchange(uint64_t bytes, std::chrono::seconds bound, int window = 256);
    // How many connections are still open with nothing unexpected waiting on them.
    int quiet() const;
    void closeAll();

    uint64_t bytesVerified() const { return verifiedBytes_; }
    // The first fault seen, for the test's message.
    const std::string& firstProblem() const { return problem_; }

private:
    struct Conn;
    bool step(Conn& c, uint32_t events, uint64_t bytes);
    void fail(Conn& c, const std::string& why);

    int port_;
    SSL_CTX* tls_;
    std::vector<Conn> conns_;
    int epoll_ = -1;
    uint64_t verifiedBytes_ = 0;
    std::string problem_;
};

}  // namespace vqtest
