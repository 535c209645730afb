// The asking side of a takeover against a running copy played by the test: what it takes, what it
// closes, and what a handover that breaks off leaves behind.
#include "tunnel/takeover.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/process.hpp"
#include "support/reports.hpp"
#include "sys/listen_socket.hpp"
#include "sys/unix_socket.hpp"

namespace {

using namespace vqtest;

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

vq::model::Config twoTunnels(int a, int b) {
    return {.Tunnels = std::vector<vq::model::Tunnel>{{.Listen = {.Addr = "127.0.0.1", .Port = a}},
                                                      {.Listen = {.Addr = "", .Port = b}}}};
}

// A running copy that answers one asker with `script` and then closes the connection.
class FakeCopy {
public:
    FakeCopy(const std::string& path, std::function<void(int)> script) {
        vq::Result<int> server = vq::sys::listenUnix(path);
        EXPECT_TRUE(server) << server.error().text();
        server_ = *server;
        thread_ = std::thread([this, script] {
            int conn = ::accept(server_, nullptr, nullptr);
            vq::Result<vq::sys::Received> ask = vq::sys::receiveWithFds(conn);
            if (ask && ask->text == "takeover") script(conn);
            ::close(conn);
        });
    }
    ~FakeCopy() {
        thread_.join();
        ::close(server_);
    }

private:
    int server_ = -1;
    std::thread thread_;
};

TEST(TakeOver, WithoutARunningCopyNothingChanges) {
    TempDir dir;
    vq::model::Config config = twoTunnels(1, 2);
    const int before = openDescriptors();
    ReportLog log;
    EXPECT_TRUE(vq::tunnel::takeOverListeners(dir.file("none.sock"), config, log));
    EXPECT_EQ(config, twoTunnels(1, 2));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(openDescriptors(), before);
}

// Sockets are matched by address as written and port; one that no tunnel wants is closed, and a side
// that already holds the launcher's socket keeps it.
TEST(TakeOver, MatchesByAddressAndPortAndClosesTheRest) {
    TempDir dir;
    const int a = freePort(), b = freePort(), c = freePort();
    vq::Result<int> fa = vq::sys::bindTcpSocket("127.0.0.1", a), fb = vq::sys::bindTcpSocket("", b),
                    fc = vq::sys::bindTcpSocket("127.0.0.1", c);
    ASSERT_TRUE(fa && fb && fc);
    // Counted with the test's own copy gone, so that its descriptors are not among them.
    const int before = openDescriptors();
    vq::model::Config config = twoTunnels(a, b);
    (*config.Tunnels)[1].Listen.Descriptor = 99;
    ReportLog log;
    {
        FakeCopy copy(dir.file("c.sock"), [&](int conn) {
            EXPECT_FALSE(vq::sys::sendWithFds(
                conn, std::to_string(a) + " 127.0.0.1\n" + std::to_string(c) + " 127.0.0.1", {*fa, *fc}));
            EXPECT_FALSE(vq::sys::sendWithFds(conn, std::to_string(b) + " ", {*fb}));
            EXPECT_FALSE(vq::sys::sendWithFds(conn, "end", {}));
            vq::Result<vq::sys::Received> taken = vq::sys::receiveWithFds(conn);
            EXPECT_TRUE(taken && taken->text == "taken");
        });
        EXPECT_TRUE(vq::tunnel::takeOverListeners(dir.file("c.sock"), config, log));
    }
    EXPECT_TRUE(log.lines().empty());
    const int taken = (*config.Tunnels)[0].Listen.Descriptor;
    ASSERT_GE(taken, 3);
    vq::Result<vq::sys::SocketAddress> bound = vq::sys::boundTcpAddress(taken);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->port, a);
    EXPECT_EQ((*config.Tunnels)[1].Listen.Descriptor, 99);
    // Only the one taken stays open here.
    EXPECT_EQ(openDescriptors(), before + 1);
    ::close(taken);
    for (int fd : {*fa, *fb, *fc}) ::close(fd);
}

// A running copy that breaks off after some listeners: nothing it sent stays open, no tunnel takes
// anything, and the control socket is left to it.
TEST(TakeOver, AHandoverBrokenOffHalfWayLeavesNothing) {
    TempDir dir;
    const int a = freePort();
    vq::Result<int> fa = vq::sys::bindTcpSocket("127.0.0.1", a);
    ASSERT_TRUE(fa);
    const int before = openDescriptors();
    vq::model::Config config = twoTunnels(a, 2);
    ReportLog log;
    {
        FakeCopy copy(dir.file("c.sock"), [&](int conn) {
            EXPECT_FALSE(vq::sys::sendWithFds(conn, std::to_string(a) + " 127.0.0.1", {*fa}));
        });
        EXPECT_FALSE(vq::tunnel::takeOverListeners(dir.file("c.sock"), config, log));
    }
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning: Failed to take the listeners over from the running copy. | "
                                       "the running copy ended the handover"});
    EXPECT_EQ(config, twoTunnels(a, 2));
    EXPECT_EQ(openDescriptors(), before);
    ::close(*fa);
}

// The watcher of the counts that sleeps at rest is woken by the next connection to start or to end,
// once for each time it asked.
TEST(ListenerSet, TheNextConnectionToStartOrEndWakesOnce) {
    vq::tunnel::ListenerSet set;
    int woken = 0;
    set.wakeOnChange([&] { ++woken; });
    std::shared_ptr<void> first = set.countConnection();
    std::shared_ptr<void> second = set.countConnection();
    EXPECT_EQ(woken, 1);
    set.wakeOnChange([&] { ++woken; });
    first.reset();
    second.reset();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(set.openConnections.load(), 0);
}

}  // namespace
