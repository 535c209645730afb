// Plain tunnels through the real binary on loopback: relaying, half-close, resets, backend dial
// failures and time limits, tunnel start failures, signals and the process-id line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "support/daemon.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;

// Both directions are busy together: 6 << 20 is 6291456 bytes up and 4 << 20 is 4194304 bytes
// down. The unequal sizes mean that one direction finishes while the other still has data to move.
TEST(Tunnel, RelaysMegabytesBothWaysAtOnce) {
    const std::string up = payload(6 << 20, 11), down = payload(4 << 20, 12);
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(down, received));
    // A host name as backend address: resolved by the daemon when it dials.
    TunnelEntry t{.connectAddress = "localhost", .connectPort = backend.port()};
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    bool ended = false;
    // Comparing digests rather than the strings keeps a mismatch from printing megabytes.
    EXPECT_EQ(digest(roundTrip(t.listenPort, up, &ended)), digest(down));
    EXPECT_TRUE(ended);
    // The backend's record is filled apart from the client's round trip, so one entry must be
    // there before data[0] is read.
    ASSERT_TRUE(received->waitFor(1));
    EXPECT_EQ(digest(received->data[0]), digest(up));
    // Equality, not a search: any warning written while relaying would fail the test here.
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

TEST(Tunnel, TwoHundredConcurrentConnectionsEachGetTheirOwnBytes) {
    LoopbackServer backend(echoHandler());
    TunnelEntry t{.connectPort = backend.port()};
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    constexpr int kClients = 200;
    // Atomic because the client threads raise it concurrently.
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run. The
        // other captures are references, which stay valid because every thread is joined before
        // they leave scope.
        clients.emplace_back([&, i] {
            // The second argument runs from 1000 to 1199, one value per client, so that bytes
            // delivered to the wrong connection show up as a mismatch.
            const std::string mine = payload(64 << 10, 1000 + i);
            bool ended = false;
            if (roundTrip(t.listenPort, mine, &ended) == mine && ended) ++good;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(good.load(), kClients);
    // Exactly one backend connection per client: neither shared nor dialled twice.
    EXPECT_EQ(backend.accepted(), kClients);
}

TEST(Tunnel, HalfClosedClientReceivesTheWholeReply) {
    // The reply is 2097152 bytes against a request of 7, so nearly all the data still has to flow
    // after the client has finished writing.
    const std::string reply = payload(2 << 20, 13);
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(reply, received, /*afterEnd=*/true));
    TunnelEntry t{.connectPort = backend.port()};
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    bool ended = false;
    EXPECT_EQ(digest(roundTrip(t.listenPort, "request", &ended)), digest(reply));
    EXPECT_TRUE(ended);
    ASSERT_TRUE(received->waitFor(1));
    EXPECT_EQ(received->data[0], "request");
}

TEST(Tunnel, ResetsMidTransferEndOnlyTheirOwnConnection) {
    LoopbackServer backend(echoOrResetHandler());
    TunnelEntry t{.connectPort = backend.port()};
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    // Opened before both resets and used again after them, so it is the witness that other
    // connections' failures leave it alone.
    Fd steady = boundedClient(t.listenPort);
    ASSERT_TRUE(sendAll(steady.get(), "steady"));
    char first[6];
    // MSG_WAITALL blocks until all 6 bytes of "steady" are back. This proves the connection is
    // relayed end to end, and takes the echo out of the stream so that the last read sees " still
    // here" alone.
    ASSERT_EQ(::recv(steady.get(), first, sizeof first, MSG_WAITALL), 6);

    Fd resetByBackend = boundedClient(t.listenPort);
    ASSERT_TRUE(sendAll(resetByBackend.get(), "reset"));
    // The text is ignored; reading to the end makes sure this connection is over before the next
    // step.
    readAll(resetByBackend.get());

    Fd resetByClient = boundedClient(t.listenPort);
    ASSERT_TRUE(sendAll(resetByClient.get(), payload(1 << 20, 15)));
    // One received byte is enough to show that the transfer is under way before the client breaks
    // it off.
    ASSERT_GT(::recv(resetByClient.get(), first, sizeof first, 0), 0);
    // Must come before the assignment below, which gives up the descriptor this option is set on.
    resetOnClose(resetByClient.get());
    resetByClient = Fd();

    ASSERT_TRUE(sendAll(steady.get(), " still here"));
    shutdownWrite(steady.get());
    EXPECT_EQ(readAll(steady.get()), " still here");
    EXPECT_EQ(roundTrip(t.listenPort, "next"), "next");
    EXPECT_TRUE(d.proc().running());
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

TEST(Tunnel, RefusedBackendWarnsPerConnectionAndTheTunnelGoesOn) {
    TunnelEntry t;  // nothing listens on its backend's port
    TunnelDaemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    for (int i = 0; i < 3; ++i) {
        bool ended = false;
        EXPECT_EQ(roundTrip(t.listenPort, "hello", &ended), "");
    }
    const std::string warning = dialWarning(t, "Connection refused");
    // The client can see its connection end before the warning is written, so the test waits for
    // the third one instead of reading the output at once.
    ASSERT_TRUE(d.proc().waitErrTimes(warning, 3)) << d.proc().err();

    // Takes the very port that was refused until now. The round trip succeeds only if the daemon
    // dials anew for each connection and does not remember the failure.
    LoopbackServer backend(echoHandler(), t.connectPort);
    EXPECT_EQ(roundTrip(t.listenPort, "served"), "served");
    // Still 3: the served connection added no warning.
    EXPECT_EQ(countOf(d.proc().err(), warning), 3);
}

TEST(Tunnel, DialTimeLimits) {
    BlackHole hole;
    // This backend does answer, so a failure of the expired tunnel can come only from its limit.
    LoopbackServer live(echoHandler());
    TunnelEntry silent{.connectPort = hole.port(), .timeout = 1};
    TunnelEntry expired{.connectPort = live.port(), .timeout = -1};
    TunnelDaemon d({silent, expired});
    ASSERT_TRUE(d.ready({silent.listenPort, expired.listenPort})) << d.proc().err();

    bool ended = false;
    EXPECT_EQ(roundTrip(silent.listenPort, "", &ended), "");
    EXPECT_TRUE(ended);  // closed once the limit has passed, with nothing written to it
    EXPECT_TRUE(d.proc().waitErr(dialWarning(silent, "Connection timed out"))) << d.proc().err();

    // A limit that has already passed: not even tried.
    EXPECT_EQ(roundTrip(expired.listenPort, "late"), "");
    EXPECT_TRUE(d.proc().waitErr(dialWarning(expired, "Connection timed out"))) << d.proc().err();
    // Zero accepted connections shows that the expired limit stopped the dial itself, not just the
    // relaying.
    EXPECT_EQ(live.accepted(), 0);
}

TEST(Tunnel, EveryTunnelFailingEndsWithStatusFour) {
    // Holds its port for the whole test, so the daemon's attempt to listen on it fails.
    LoopbackServer taken(echoHandler());
    std::string busy = "127.0.0.1:" + std::to_string(taken.port());
    TunnelEntry a{.listenPort = taken.port(), .connectPort = 1};
    // The address already carries brackets and gets another pair when joined with the port, giving
    // "[[::1]]:80", which is rejected as malformed.
    TunnelEntry b{.listenAddress = "[::1]", .listenPort = 80, .connectPort = 2};
    TunnelDaemon d({a, b});
    // Waiting for the exit first means the output read below is final.
    EXPECT_EQ(d.proc().wait(10s), 4);
    std::string err = d.proc().err();
    EXPECT_NE(err.find(startWarning(a, "listen " + busy + ": Address already in use")), std::string::npos) << err;
    EXPECT_NE(err.find(startWarning(b, "listen [[::1]]:80: malformed address: misplaced bracket")), std::string::npos)
        << err;
    // "Start successfully." may come before, between or after these: the tunnels start on their own.
    EXPECT_EQ(countOf(err, "ABORTED: No tunnels were activated.\n"), 1) << err;
    EXPECT_TRUE(d.proc().out().ends_with("\n\n"));
}

TEST(Tunnel, OneOfTwoFailingLeavesTheOtherServing) {
    LoopbackServer taken(echoHandler());
    LoopbackServer backend(echoHandler());
    // Both entries share one working backend, so only the listening side tells them apart.
    TunnelEntry broken{.listenPort = taken.port(), .connectPort = backend.port()};
    TunnelEntry good{.connectPort = backend.port()};
    TunnelDaemon d({broken, good});
    ASSERT_TRUE(d.ready({good.listenPort})) << d.proc().err();
    // Being ready on the good port says nothing about the other tunnel, whose warning may come
    // later.
    ASSERT_TRUE(d.proc().waitErr("Failed to start tunnel: " + broken.name()));
    EXPECT_EQ(roundTrip(good.listenPort, "through"), "through");
    EXPECT_TRUE(d.proc().running());
    // A tunnel that failed at the start does not change the exit status of a daemon that kept
    // running.
    EXPECT_EQ(d.proc().stop(SIGTERM), 0);
}

TEST(Tunnel, EachStopSignalEndsWithStatusZeroAfterAnEmptyLine) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        TunnelDaemon d(std::vector<TunnelEntry>{});  // no tunnels: started all the same, waiting for a signal
        ASSERT_TRUE(d.ready({})) << d.proc().err();
        EXPECT_TRUE(d.proc().running());
        // Taken before the signal, so the comparison shows that stopping adds one newline and
        // nothing else.
        std::string before = d.proc().out();
        EXPECT_EQ(d.proc().stop(sig), 0) << sig;
        EXPECT_EQ(d.proc().out(), before + "\n") << sig;
        EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n") << sig;
    }
}

TEST(Tunnel, ShowPidLineInBothForms) {
    TunnelDaemon plain({}, {"--mono", "--show-pid"});
    ASSERT_TRUE(plain.ready({}));
    std::string pid = std::to_string(plain.proc().pid());
    EXPECT_TRUE(plain.proc().out().ends_with("\n\n\nVelquarto PID: " + pid + "\n")) << plain.proc().out();

    TunnelDaemon coloured({}, {"--show-pid"});
    // Waits for the words without their "SUCCESS: " label, since this run keeps its colours.
    ASSERT_TRUE(coloured.proc().waitErr("Start successfully."));
    // A second process, so the number has to be fetched again.
    pid = std::to_string(coloured.proc().pid());
    EXPECT_TRUE(
        coloured.proc().out().ends_with("\n\n\x1b[38;5;27;1mVelquarto PID: \x1b[0m\x1b[38;5;13m" + pid + "\x1b[0m\n"))
        << coloured.proc().out();
    EXPECT_EQ(coloured.proc().stop(SIGINT), 0);
}

}  // namespace
