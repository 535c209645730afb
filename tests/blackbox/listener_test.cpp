// Tunnel listeners through the real binary: what they cost in descriptors at rest, a daemon under a
// small descriptor limit, and a port that no other socket may share.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform.h"
#include "support/daemon.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/procinfo.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

std::vector<TunnelEntry> tunnelsTo(int backendPort, int count) {
    std::vector<TunnelEntry> tunnels;
    for (int i = 0; i < count; ++i) tunnels.push_back({.connectPort = backendPort});
    return tunnels;
}

TEST(Listeners, EachTunnelAddsOneDescriptorAtRestWhateverTheNumberOfLoops) {
    LoopbackServer backend(echoHandler());
    const std::vector<TunnelEntry> one = tunnelsTo(backend.port(), 1), many = tunnelsTo(backend.port(), 21);
    TunnelDaemon small(one), large(many);
    ASSERT_TRUE(small.ready(one)) << small.proc().err();
    ASSERT_TRUE(large.ready(many)) << large.proc().err();
    const int restOne = openDescriptors(small.proc().pid()).value();
    const int restMany = openDescriptors(large.proc().pid()).value();
    EXPECT_EQ(restMany - restOne, 20) << restOne << " descriptors with one tunnel, " << restMany << " with 21";
    for (const TunnelEntry& t : {many.front(), many.back()}) {
        Fd c = boundedClient(t.listenPort);
        EXPECT_TRUE(echoes(c.get(), "served")) << t.name();
    }
}

// The daemon runs one loop per processor it may use, each with descriptors of its own: started while
// this confines the test to at most four processors (as many as the target has), it has as many
// descriptors at rest on any machine that runs the test.
struct OnFewProcessors {
#if VQ_HAVE_SCHED_GETAFFINITY
    OnFewProcessors() {
        if (::sched_getaffinity(0, sizeof before, &before) != 0) return;
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 4; ++cpu) {
            if (!CPU_ISSET(cpu, &before)) continue;
            CPU_SET(cpu, &few);
            ++kept;
        }
        confined = ::sched_setaffinity(0, sizeof few, &few) == 0;
    }
    ~OnFewProcessors() {
        if (confined) ::sched_setaffinity(0, sizeof before, &before);
    }
    cpu_set_t before{};
    bool confined = false;
#endif
};

TEST(Listeners, UnderSixtyFourDescriptorsOneTunnelServesAsManyAsTheLimitLeavesRoomFor) {
    constexpr rlim_t kLimit = 64;
    [[maybe_unused]] const OnFewProcessors few;
    LoopbackServer backend(echoHandler());
    const std::vector<TunnelEntry> t = tunnelsTo(backend.port(), 1);
    TunnelDaemon d(t);
    ASSERT_TRUE(d.ready(t)) << d.proc().err();
    // As if started under the limit, with its listener open: the daemon raises only its soft limit, at start.
    const rlimit lim{kLimit, kLimit};
    ASSERT_EQ(::prlimit(d.proc().pid(), RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
    const int rest = openDescriptors(d.proc().pid()).value();
    // A relayed connection holds two sockets, and where the relay splices its loop keeps a pipe once
    // data has flowed: four descriptors at most.
    const int room = (static_cast<int>(kLimit) - rest) / 4;
    ASSERT_GE(room, 2) << rest << " descriptors at rest";

    std::vector<Fd> held;
    for (int i = 0; i < room; ++i) {
        held.push_back(boundedClient(t[0].listenPort));
        EXPECT_TRUE(echoes(held.back().get(), "held " + std::to_string(i))) << i << " of " << room << d.proc().err();
    }
    // Beyond the room the daemon backs off, and serves again once connections end.
    // How many more fit depends on whether the relay keeps pipes, so clients come until the table is full.
    std::vector<Fd> beyond;
    bool full = false;
    for (int i = 0; i < static_cast<int>(kLimit) && !full; ++i) {
        beyond.push_back(boundedClient(t[0].listenPort));
        full = d.proc().waitErr("Too many open files", std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(full) << d.proc().err();
    beyond.clear();
    held.clear();
    bool servedAgain = false;
    socketsDropTo(d.proc().pid(), 1);  // its listener alone
    // A client that came while the last of those ended may still meet a full table: it tries again.
    for (int attempt = 0; attempt < 5 && !servedAgain; ++attempt) {
        Fd after = boundedClient(t[0].listenPort);
        servedAgain = echoes(after.get(), "after");
    }
    EXPECT_TRUE(servedAgain) << d.proc().err();
    EXPECT_TRUE(d.proc().running());
}

TEST(Listeners, NoOtherSocketOfTheSameUserReceivesATunnelsConnections) {
    LoopbackServer backend(echoHandler());
    const std::vector<TunnelEntry> t = tunnelsTo(backend.port(), 1);
    TunnelDaemon d(t);
    ASSERT_TRUE(d.ready(t)) << d.proc().err();
    const auto port = static_cast<uint16_t>(t[0].listenPort);
    for (in_addr_t joinAt : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
        Fd joiner(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const int on = 1;
        ASSERT_EQ(::setsockopt(joiner.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        ASSERT_EQ(::setsockopt(joiner.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = joinAt;
        const std::string label = joinAt == htonl(INADDR_ANY) ? "0.0.0.0" : "127.0.0.1";
        if (::bind(joiner.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            EXPECT_EQ(errno, EADDRINUSE) << label << ": " << std::strerror(errno);
            continue;
        }
        ASSERT_EQ(::listen(joiner.get(), 128), 0) << label;
        // The kernel completes each connection into the queue of the listener it picks.
        std::vector<Fd> clients;
        for (int i = 0; i < 64; ++i) clients.push_back(boundedClient(port));
        int taken = 0;
        while (Fd(::accept(joiner.get(), nullptr, nullptr))) ++taken;
        EXPECT_EQ(taken, 0) << label << ": the joiner took connections of the tunnel";
    }
    Fd c = boundedClient(port);
    EXPECT_TRUE(echoes(c.get(), "still served"));
}

}  // namespace
