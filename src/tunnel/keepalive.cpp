// TCP keep-alive with the idle time set where the platform allows it per socket.
#include "tunnel/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform.h"

namespace vq::tunnel {

void setKeepAlive(asio::ip::tcp::socket& socket, int32_t idleSeconds) {
    if (idleSeconds <= 0) return;
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int seconds = idleSeconds;
#if VQ_HAVE_TCP_KEEPIDLE
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#elif VQ_HAVE_TCP_KEEPALIVE
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
#else
    (void)seconds;
#endif
}

}  // namespace vq::tunnel
