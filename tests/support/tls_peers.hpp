// TLS test peers on loopback: a blocking TLS connection for either role, and a TLS echo backend.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/peers.hpp"

namespace vqtest {

// A blocking TLS connection over a TCP descriptor, its handshake done when made (see ok()).
class TlsConn {
public:
    // A client on a new connection to 127.0.0.1:port. A `serverName` that is not empty is offered
    // and, where the context verifies the server, is the name its certificate must carry.
    static TlsConn connect(int port, SSL_CTX* ctx, const std::string& serverName = "");
    // How bytes that come before the handshake (a PROXY protocol header, say) are sent: in the one
    // send that carries the ClientHello, or one byte per send ahead of it.
    enum class Lead { WithHello, ByteAtATime };
    // A client as above whose connection begins with `lead`.
    static TlsConn connectAfter(int port, SSL_CTX* ctx, std::string_view lead, Lead how);
    // The server side of an accepted descriptor, which stays the caller's.
    static TlsConn accept(int fd, SSL_CTX* ctx);

    bool ok() const { return ok_; }
    // The socket, which does not block once the handshake is over.
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_.get(); }
    bool send(std::string_view data);
    // Reads what comes next, waiting for it within the bound: the byte count, or 0 or less at the end
    // of the stream (`clean` set for the peer's close_notify). Safe while another thread sends.
    int read(char* into, int size, bool* clean = nullptr);
    // Reads until the peer's close_notify (`clean` set) or anything else that ends the stream.
    std::string readAll(bool* clean = nullptr);
    // Sends close_notify, the TLS end of this side's stream; reading goes on.
    void closeNotify();

private:
    // A TCP connection with a client SSL on it, the handshake not begun; no SSL when the connect failed.
    static TlsConn connected(int port, SSL_CTX* ctx);
    void finishConnect();
    void startSharing();

    Fd owned_;
    int fd_ = -1;
    std::unique_ptr<std::mutex> mu_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    bool ok_ = false;
};

// Sends `data` and reads it back on a connection that stays open: whether it came back unchanged.
bool echoes(TlsConn& c, std::string_view data);

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
// A client context that accepts only servers whose certificate chain leads to `root`.
SslCtx trustingClientContext(X509* root);

// Over TLS, sends back everything it receives; after the client's close_notify it sends its own.
LoopbackServer::Handler tlsEchoHandler(SSL_CTX* ctx);

}  // namespace vqtest
