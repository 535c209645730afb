// Plain tunnels through the real binary on loopback: relaying, half-close, resets, backend dial
// failures and time limits, tunnel start failures, signals and the process-id line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "support/peers.hpp"
#include "support/process.hpp"

namespace {

using namespace vqtest;

// One entry of the "tunnels" list. The same object feeds configJson() and the expected texts of
// name() and dialWarning(), so the configuration and the messages looked for cannot drift apart.
struct TunnelSpec {
    std::string listen = "127.0.0.1";
    int listenPort = 0;
    std::string connect = "127.0.0.1";
    int connectPort = 0;
    // Written into the configuration even when left at 0. DialTimeLimits is the test that sets it:
    // 1 for a dial that must run out, -1 for a limit that has already passed.
    int timeout = 0;
};

// The configuration on one line, so the preprocessor's line checks have nothing to say.
std::string configJson(const std::vector<TunnelSpec>& tunnels) {
    // Addresses go in without JSON escaping, so they must hold no quotes or backslashes. An empty
    // vector gives {"tunnels": []}, which the signal and process-id tests rely on.
    std::string json = "{\"tunnels\": [";
    for (size_t i = 0; i < tunnels.size(); ++i) {
        const TunnelSpec& t = tunnels[i];
        if (i) json += ", ";
        json += "{\"listen\": {\"address\": \"" + t.listen + "\", \"port\": " + std::to_string(t.listenPort) +
                "}, \"connect\": {\"address\": \"" + t.connect + "\", \"port\": " + std::to_string(t.connectPort) +
                ", \"timeout\": " + std::to_string(t.timeout) + "}}";
    }
    return json + "]}\n";
}

std::string name(const TunnelSpec& t) {
    return "<" + t.listen + ":" + std::to_string(t.listenPort) + " -> " + t.connect + ":" +
           std::to_string(t.connectPort) + ">";
}

// Builds the complete warning, from its first word to the final line break, so a match also pins
// the indentation of the second line.
std::string dialWarning(const TunnelSpec& t, const std::string& cause) {
    std::string backend = t.connect + ":" + std::to_string(t.connectPort);
    return "WARNING: Failed to dial to backend server: " + name(t) + ".\n         Error: dial " + backend + ": " +
           cause + ".\n";
}

// velquarto --foreground with the tunnels, in a private home; started and reported successful.
class Daemon {
public:
    explicit Daemon(const std::vector<TunnelSpec>& tunnels, std::vector<std::string> extra = {"--mono"})
        : proc_(spawn(tunnels, std::move(extra))) {}

    Background& proc() { return proc_; }

    // Started and listening on every port given.
    bool ready(std::initializer_list<int> ports) {
        // The success message alone does not prove that a tunnel listens, as tunnels start on
        // their own; each port is therefore waited for as well. With an empty list the message is
        // the whole check.
        if (!proc_.waitErr("Start successfully.")) return false;
        for (int port : ports)
            if (!waitListening(port)) return false;
        return true;
    }

private:
    // Runs while proc_ is being initialised, so it may use home_ but must not touch proc_.
    Spawn spawn(const std::vector<TunnelSpec>& tunnels, std::vector<std::string> extra) {
        std::vector<std::string> argv{binaryPath(), "--foreground", "--config",
                                      home_.write("tunnels.json", configJson(tunnels))};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return {.argv = argv, .env = isolatedEnv(home_.path())};
    }

    // Must stay declared before proc_. Members are constructed in declaration order and spawn()
    // writes the configuration into this directory; in the reverse order of destruction, proc_
    // goes first and the directory after it.
    TempDir home_;
    Background proc_;
};

// A failed connection comes back as an Fd that tests false, without an I/O bound set.
Fd client(int port) {
    Fd fd = connectLoopback(port);
    if (fd) setIoBound(fd.get(), 15);
    return fd;
}

// Sends `data`, ends the sending side and reads until the relay ends the connection.
std::string roundTrip(int port, const std::string& data, bool* ended = nullptr) {
    Fd c = client(port);
    // Differs from an empty reply, so a test expecting "" still fails when nothing accepts the
    // connection. `ended` is left untouched here, which is why callers start it at false.
    if (!c) return "<no connection>";
    // Sending needs its own thread: with megabytes in flight, a client that wrote everything
    // before reading could leave both directions stuck on full socket buffers.
    std::thread sender([&] {
        sendAll(c.get(), data);
        shutdownWrite(c.get());
    });
    std::string got = readAll(c.get(), ended);
    // The sender uses `c` and `data` by reference, so it has to finish before they go; destroying
    // an unjoined std::thread would also terminate the test program.
    sender.join();
    return got;
}

TEST(Tunnel, RelaysMegabytesBothWaysAtOnce) {
    const std::string up = payload(6 << 20, 11), down = payload(4 << 20, 12);
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(down, received));
    // A host name as backend address: resolved by the daemon when it dials.
    TunnelSpec t{.listenPort = freePort(), .connect = "localhost", .connectPort = backend.port()};
    Daemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    bool ended = false;
    EXPECT_EQ(digest(roundTrip(t.listenPort, up, &ended)), digest(down));
    EXPECT_TRUE(ended);
    // The backend records what it received independently of the client's read, so the record may
    // arrive later than the reply. The assertion also guards the access to data[0].
    ASSERT_TRUE(received->waitFor(1));
    EXPECT_EQ(digest(received->data[0]), digest(up));
    // Compares the whole error output, so any warning during the transfer fails the test.
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

TEST(Tunnel, TwoHundredConcurrentConnectionsEachGetTheirOwnBytes) {
    LoopbackServer backend(echoHandler());
    TunnelSpec t{.listenPort = freePort(), .connectPort = backend.port()};
    Daemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    constexpr int kClients = 200;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // 64 << 10 is 65536 bytes, and the second argument runs from 1000 to 1199, a different
            // one for each client, so bytes crossing between connections show up as a mismatch.
            const std::string mine = payload(64 << 10, 1000 + i);
            bool ended = false;
            if (roundTrip(t.listenPort, mine, &ended) == mine && ended) ++good;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(good.load(), kClients);
    // Exactly one backend connection for each client: none shared, none dialled twice.
    EXPECT_EQ(backend.accepted(), kClients);
}

TEST(Tunnel, HalfClosedClientReceivesTheWholeReply) {
    const std::string reply = payload(2 << 20, 13);
    auto received = std::make_shared<Received>();
    LoopbackServer backend(exchangeHandler(reply, received, /*afterEnd=*/true));
    TunnelSpec t{.listenPort = freePort(), .connectPort = backend.port()};
    Daemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    bool ended = false;
    EXPECT_EQ(digest(roundTrip(t.listenPort, "request", &ended)), digest(reply));
    EXPECT_TRUE(ended);
    ASSERT_TRUE(received->waitFor(1));
    EXPECT_EQ(received->data[0], "request");
}

TEST(Tunnel, ResetsMidTransferEndOnlyTheirOwnConnection) {
    LoopbackServer backend(echoOrResetHandler());
    TunnelSpec t{.listenPort = freePort(), .connectPort = backend.port()};
    Daemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    Fd steady = client(t.listenPort);
    ASSERT_TRUE(sendAll(steady.get(), "steady"));
    char first[6];
    // Takes the six echoed bytes of "steady" off the stream, so the last read on this connection
    // must return " still here" and nothing else.
    ASSERT_EQ(::recv(steady.get(), first, sizeof first, MSG_WAITALL), 6);

    Fd resetByBackend = client(t.listenPort);
    ASSERT_TRUE(sendAll(resetByBackend.get(), "reset"));
    readAll(resetByBackend.get());

    Fd resetByClient = client(t.listenPort);
    ASSERT_TRUE(sendAll(resetByClient.get(), payload(1 << 20, 15)));
    // Receiving at least one byte proves that the echo is already flowing back when the client
    // resets.
    ASSERT_GT(::recv(resetByClient.get(), first, sizeof first, 0), 0);
    resetOnClose(resetByClient.get());
    // Assigning an empty Fd closes the socket at this point, in mid-transfer, rather than at the
    // end of the test.
    resetByClient = Fd();

    ASSERT_TRUE(sendAll(steady.get(), " still here"));
    shutdownWrite(steady.get());
    EXPECT_EQ(readAll(steady.get()), " still here");
    EXPECT_EQ(roundTrip(t.listenPort, "next"), "next");
    EXPECT_TRUE(d.proc().running());
    EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n");
}

TEST(Tunnel, RefusedBackendWarnsPerConnectionAndTheTunnelGoesOn) {
    // Nothing listens on the connect port yet, so dialling it on loopback is refused at once.
    TunnelSpec t{.listenPort = freePort(), .connectPort = freePort()};
    Daemon d({t});
    ASSERT_TRUE(d.ready({t.listenPort})) << d.proc().err();

    for (int i = 0; i < 3; ++i) {
        bool ended = false;
        EXPECT_EQ(roundTrip(t.listenPort, "hello", &ended), "");
    }
    const std::string warning = dialWarning(t, "Connection refused");
    ASSERT_TRUE(d.proc().waitErrTimes(warning, 3)) << d.proc().err();

    // Takes the very port that refused before. The running daemon must reach it without a restart,
    // so each connection has to dial afresh.
    LoopbackServer backend(echoHandler(), t.connectPort);
    EXPECT_EQ(roundTrip(t.listenPort, "served"), "served");
    EXPECT_EQ(countOf(d.proc().err(), warning), 3);
}

TEST(Tunnel, DialTimeLimits) {
    BlackHole hole;
    LoopbackServer live(echoHandler());
    TunnelSpec silent{.listenPort = freePort(), .connectPort = hole.port(), .timeout = 1};
    TunnelSpec expired{.listenPort = freePort(), .connectPort = live.port(), .timeout = -1};
    Daemon d({silent, expired});
    ASSERT_TRUE(d.ready({silent.listenPort, expired.listenPort})) << d.proc().err();

    bool ended = false;
    EXPECT_EQ(roundTrip(silent.listenPort, "", &ended), "");
    EXPECT_TRUE(ended);  // closed once the limit has passed, with nothing written to it
    EXPECT_TRUE(d.proc().waitErr(dialWarning(silent, "Connection timed out"))) << d.proc().err();

    // A limit that has already passed: not even tried.
    EXPECT_EQ(roundTrip(expired.listenPort, "late"), "");
    EXPECT_TRUE(d.proc().waitErr(dialWarning(expired, "Connection timed out"))) << d.proc().err();
    // Checked after the warning has appeared, so the dial has been given up by then.
    EXPECT_EQ(live.accepted(), 0);
}

TEST(Tunnel, EveryTunnelFailingEndsWithStatusFour) {
    LoopbackServer taken(echoHandler());
    std::string busy = "127.0.0.1:" + std::to_string(taken.port());
    // Neither tunnel gets as far as dialling; connect ports 1 and 2 merely appear in the names.
    TunnelSpec a{.listenPort = taken.port(), .connectPort = 1};
    // The brackets are part of the configured address, and the expected message shows a second
    // pair around them: "[[::1]]:80".
    TunnelSpec b{.listen = "[::1]", .listenPort = 80, .connectPort = 2};
    Daemon d({a, b});
    // No signal is sent: the daemon has to end by itself, and its error output is read only
    // afterwards, when it is complete.
    EXPECT_EQ(d.proc().wait(10s), 4);
    std::string err = d.proc().err();
    EXPECT_NE(err.find("WARNING: Failed to start tunnel: " + name(a) + ".\n         Error: listen " + busy +
                       ": Address already in use.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("WARNING: Failed to start tunnel: " + name(b) +
                       ".\n         Error: listen [[::1]]:80: malformed address: misplaced bracket.\n"),
              std::string::npos)
        << err;
    // "Start successfully." may come before, between or after these: the tunnels start on their own.
    EXPECT_EQ(countOf(err, "ABORTED: No tunnels were activated.\n"), 1) << err;
    EXPECT_TRUE(d.proc().out().ends_with("\n\n"));
}

TEST(Tunnel, OneOfTwoFailingLeavesTheOtherServing) {
    LoopbackServer taken(echoHandler());
    LoopbackServer backend(echoHandler());
    TunnelSpec broken{.listenPort = taken.port(), .connectPort = backend.port()};
    TunnelSpec good{.listenPort = freePort(), .connectPort = backend.port()};
    Daemon d({broken, good});
    ASSERT_TRUE(d.ready({good.listenPort})) << d.proc().err();
    // The good tunnel may be listening before the other's failure is reported, so this waits for
    // the warning.
    ASSERT_TRUE(d.proc().waitErr("Failed to start tunnel: " + name(broken)));
    EXPECT_EQ(roundTrip(good.listenPort, "through"), "through");
    EXPECT_TRUE(d.proc().running());
    // One failed tunnel does not change the exit status of a normal stop.
    EXPECT_EQ(d.proc().stop(SIGTERM), 0);
}

TEST(Tunnel, EachStopSignalEndsWithStatusZeroAfterAnEmptyLine) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        Daemon d(std::vector<TunnelSpec>{});  // no tunnels: started all the same, waiting for a signal
        ASSERT_TRUE(d.ready({})) << d.proc().err();
        EXPECT_TRUE(d.proc().running());
        // Taken before the signal, so the comparison below shows that stopping adds exactly one
        // line break.
        std::string before = d.proc().out();
        EXPECT_EQ(d.proc().stop(sig), 0) << sig;
        EXPECT_EQ(d.proc().out(), before + "\n") << sig;
        EXPECT_EQ(d.proc().err(), "SUCCESS: Start successfully.\n") << sig;
    }
}

TEST(Tunnel, ShowPidLineInBothForms) {
    Daemon plain({}, {"--mono", "--show-pid"});
    ASSERT_TRUE(plain.ready({}));
    std::string pid = std::to_string(plain.proc().pid());
    // Read without waiting, so the line must reach standard output before the success message
    // reaches standard error.
    EXPECT_TRUE(plain.proc().out().ends_with("\n\n\nVelquarto PID: " + pid + "\n")) << plain.proc().out();

    Daemon coloured({}, {"--show-pid"});
    ASSERT_TRUE(coloured.proc().waitErr("Start successfully."));
    pid = std::to_string(coloured.proc().pid());
    // Without --mono the label is bold in palette colour 27 and the number in colour 13, each
    // followed by a reset.
    EXPECT_TRUE(
        coloured.proc().out().ends_with("\n\n\x1b[38;5;27;1mVelquarto PID: \x1b[0m\x1b[38;5;13m" + pid + "\x1b[0m\n"))
        << coloured.proc().out();
    EXPECT_EQ(coloured.proc().stop(SIGINT), 0);
}

}  // namespace
