// The launcher's hand-off to its daemon copy, watched from outside: ids, the hand-off file, the
// copy's command line and what the copy removes.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/certs.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/procinfo.hpp"
#include "support/tls_peers.hpp"
#include "support/tunnels.hpp"

namespace {

using namespace vqtest;
namespace fs = std::filesystem;

// Daemon copies outlive their launchers; as a subreaper the test inherits them and can reap them.
const bool kSubreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

bool isRoot() { return ::geteuid() == 0; }

std::vector<std::string> envWith(const std::string& home, std::optional<std::string> tmpdir) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"HOME=" + home, std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    if (tmpdir) env.push_back("TMPDIR=" + *tmpdir);
    return env;
}

// A directory that every user may pass through and, with `shared`, write into as into /tmp.
std::unique_ptr<TempDir> openDir(bool shared) {
    auto dir = std::make_unique<TempDir>();
    fs::permissions(dir->path(), shared ? fs::perms::all | fs::perms::sticky_bit
                                        : fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    return dir;
}

std::vector<std::string> handoffFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("velquarto-")) found.push_back(e.path().string());
    return found;
}

std::vector<std::string> cmdline(pid_t pid) {
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// One "Key:" line of /proc/<pid>/status, the white space after the colon dropped.
std::string procStatus(pid_t pid, const std::string& key) {
    return statusField(readFile("/proc/" + std::to_string(pid) + "/status"), key);
}

// A connection to a tunnel listening on 127.0.0.1:port, its reads and writes bounded; the listener
// may still be opening, so the connect is retried within a bound. Empty when it never answered.
Fd connectTunnel(int port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (Fd fd = connectLoopback(port)) {
            setIoBound(fd.get(), 5);
            return fd;
        }
        std::this_thread::sleep_for(10ms);
    }
    return Fd();
}

// Sends a line through the tunnel and gives back the answer.
std::string roundTrip(int port, const std::string& line) {
    Fd fd = connectTunnel(port);
    if (!fd) return "<no listener>";
    if (!sendAll(fd.get(), line)) return "<send failed>";
    shutdownWrite(fd.get());
    return readAll(fd.get());
}

// The leaf certificate that a TLS client connecting now is served; empty when the handshake fails.
X509* servedCertificate(int port) {
    Fd fd = connectTunnel(port);
    if (!fd) return nullptr;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_connect(ssl.get()) != 1) return nullptr;
    return SSL_get_peer_certificate(ssl.get());
}

bool servesCertificate(int port, const TestCert& cert) {
    std::unique_ptr<X509, decltype(&X509_free)> served(servedCertificate(port), X509_free);
    return served && X509_cmp(served.get(), cert.x509()) == 0;
}

// A launcher run whose daemon copy keeps running: the copy is found by its process-id line and is
// ended (and reaped) when the object goes.
class Launch {
public:
    // `whenLauncherEnds` runs as soon as the launcher has ended, before anything else is waited for.
    explicit Launch(const Spawn& how, const std::function<void()>& whenLauncherEnds = {}) : launcher_(how) {
        launcherStatus_ = launcher_.wait(20s);
        if (whenLauncherEnds) whenLauncherEnds();
        // The copy writes its process-id line before it reports its start; it ends early on an abort.
        if (!launcher_.waitOut("Velquarto PID: ") || !launcher_.waitErr("Start successfully.")) return;
        std::smatch m;
        std::string out = launcher_.out();
        if (std::regex_search(out, m, std::regex("Velquarto PID: (\\d+)\n"))) daemon_ = std::stoi(m[1]);
    }
    ~Launch() {
        if (daemon_ > 0 && ::kill(daemon_, SIGKILL) == 0) ::waitpid(daemon_, nullptr, 0);
        // A copy that ended on its own was inherited too.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    std::optional<int> launcherStatus() const { return launcherStatus_; }
    pid_t daemon() const { return daemon_; }
    std::string out() { return launcher_.out(); }
    std::string err() { return launcher_.err(); }
    bool waitErr(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        return launcher_.waitErr(text, timeout);
    }
    // Waits, boundedly, for the copy to end by itself and gives its exit status.
    std::optional<int> waitExit(std::chrono::seconds bound) {
        for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
            int raw = 0;
            if (::waitpid(daemon_, &raw, WNOHANG) == daemon_) {
                daemon_ = -1;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // Waits until the copy has ended and closed the launcher's streams.
    bool waitClosed() { return launcher_.waitClosed(); }
    // Ends the copy with a signal and gives its exit status.
    int stop(int signal) {
        int raw = 0;
        ::kill(daemon_, signal);
        pid_t got = ::waitpid(daemon_, &raw, 0);
        daemon_ = -1;
        return got < 0 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

private:
    Background launcher_;
    std::optional<int> launcherStatus_;
    pid_t daemon_ = -1;
};

// The path of the control socket that the process serves, as /proc lists its sockets.
std::string controlSocketOf(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::istringstream table(readFile("/proc/net/unix"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string f[8];
        for (std::string& x : f) fields >> x;
        if (inodes.count(f[6]) && f[7].starts_with("/var/run/velquarto/")) return f[7];
    }
    return "";
}

// Connects to the local socket from a child running as the user id, asks for a takeover and reads
// the answer: 0 when listeners came back, else the errno of the connect or the read (ECONNRESET for a
// connection closed without an answer).
int connectAs(uid_t uid, const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(errno);
        timeval bound{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        // Sent without waiting for the outcome: a refused asker may find the connection closed already.
        (void)::send(fd, "takeover", 8, MSG_NOSIGNAL);
        char answer[64];
        ssize_t got = ::recv(fd, answer, sizeof answer, 0);
        ::_exit(got > 0 ? 0 : got == 0 ? ECONNRESET : errno);
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

const std::string kBanner = "\nVelquarto (version 1.1, build 6137)\n\n";

class Handoff : public testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "the hand-off tests change ids and need root";
        if (!kSubreaper) GTEST_SKIP() << "cannot collect daemon copies here";
        home_ = openDir(false);
        tmp_ = openDir(true);
    }

    // Each configuration gets a file of its own, readable by every user.
    std::string config(const std::string& json) {
        std::string path = home_->write("config-" + std::to_string(++configs_) + ".json", json);
        fs::permissions(
            path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        return path;
    }

    Spawn launcher(std::vector<std::string> args, std::optional<std::string> tmpdir) {
        args.insert(args.begin(), binaryPath());
        return {.argv = args, .env = envWith(home_->path(), tmpdir)};
    }

    std::unique_ptr<TempDir> home_, tmp_;
    int configs_ = 0;
};

TEST_F(Handoff, LauncherHandsTheTunnelsToACopyRunningAsTheConfiguredUser) {
    LoopbackServer backend(echoHandler());
    int port = freePort();
    std::string cfg = config(configJson({{.listenPort = port, .connectPort = backend.port()}}, {{"user", "nobody"}}));
    Launch run(launcher({"--mono", "--show-pid", "--passphrase", "--config", cfg}, tmp_->path()));
    ASSERT_EQ(run.launcherStatus(), 0) << run.err();
    ASSERT_GT(run.daemon(), 0) << run.out() << run.err();
    EXPECT_TRUE(run.out().starts_with(kBanner)) << run.out();
    EXPECT_EQ(run.err(), "SUCCESS: Start successfully.\n");

    // Only the copy's own options reach it; the launcher's --config and --passphrase do not.
    std::vector<std::string> args = cmdline(run.daemon());
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], fs::canonical(binaryPath()).string());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 3),
              (std::vector<std::string>{"--daemon", "--config"}));
    EXPECT_TRUE(std::regex_match(args[3], std::regex(tmp_->path() + "/velquarto-[0-9]+"))) << args[3];
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
              (std::vector<std::string>{"--mono", "--show-pid"}));
    EXPECT_FALSE(fs::exists(args[3]));

    EXPECT_EQ(procStatus(run.daemon(), "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(procStatus(run.daemon(), "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(procStatus(run.daemon(), "Groups"), "");
    ASSERT_TRUE(waitListening(port));  // the start is reported before the listeners open
    EXPECT_EQ(roundTrip(port, "ping\n"), "ping\n");
    EXPECT_EQ(run.stop(SIGTERM), 0);
}

// Only root may listen below 1024: the launcher opens the listeners and hands them to the copy, which
// relays as nobody. A port the launcher could not open (busy here) is left to the copy, which warns as
// it always has.
TEST_F(Handoff, PrivilegedPortsServeUnderTheDroppedUser) {
    LoopbackServer backend(echoHandler());
    LoopbackServer taken(echoHandler(), freePort());
    const int port = freePrivilegedPort(), busy = taken.port();
    std::string cfg = config(configJson(
        {{.listenPort = port, .connectPort = backend.port()}, {.listenPort = busy, .connectPort = backend.port()}},
        {{"user", "nobody"}}));
    Launch run(launcher({"--mono", "--show-pid", "--config", cfg}, tmp_->path()));
    ASSERT_EQ(run.launcherStatus(), 0) << run.err();
    ASSERT_GT(run.daemon(), 0) << run.out() << run.err();
    EXPECT_EQ(procStatus(run.daemon(), "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(roundTrip(port, "low port\n"), "low port\n");
    EXPECT_EQ(backend.accepted(), 1);

    const std::string name =
        "<127.0.0.1:" + std::to_string(busy) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    const std::string warning = "WARNING: Failed to start tunnel: " + name +
                                ".\n         Error: listen 127.0.0.1:" + std::to_string(busy) +
                                ": Address already in use.\n";
    ASSERT_TRUE(run.waitErr(warning)) << run.err();
    EXPECT_EQ(countOf(run.err(), "WARNING"), 1) << run.err();
    EXPECT_EQ(run.stop(SIGTERM), 0);
}

TEST_F(Handoff, TlsTunnelServedByTheCopyWithCredentialsOnlyRootCanRead) {
    // The key is encrypted and, like the certificate, readable by root alone: the copy running as
    // nobody serves with what the hand-off carried.
    const TestPki& pki = testPki();
    auto secrets = std::make_unique<TempDir>();
    TestCert::Files files = pki.server.write(*secrets, "server", pki.intermediate.certPem());
    secrets->write("server.key", pki.server.encryptedKeyPem("AES-256-CBC", "s3cret"));
    LoopbackServer backend(echoHandler());
    int port = freePort();
    std::string cfg = config(configJson({{.listenPort = port,
                                          .connectPort = backend.port(),
                                          .listen = {{"certs", {certPair(files.cert, files.key, "s3cret")}}}}},
                                        {{"user", "nobody"}}));
    Launch run(launcher({"--mono", "--show-pid", "--config", cfg}, tmp_->path()));
    ASSERT_EQ(run.launcherStatus(), 0) << run.err();
    ASSERT_GT(run.daemon(), 0) << run.err();
    EXPECT_EQ(procStatus(run.daemon(), "Uid"), "65534\t65534\t65534\t65534");
    // The tunnel's certificate must chain to the root CA for the name localhost.
    ASSERT_TRUE(waitListening(port));
    SslCtx ctx = trustingClientContext(pki.root.x509());
    TlsConn c = TlsConn::connect(port, ctx.get(), "localhost");
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(echoes(c, "over tls\n"));
    EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});
    EXPECT_EQ(run.err(), "SUCCESS: Start successfully.\n");
}

TEST_F(Handoff, WithoutUserTheCopyRunsAsTheLaunchingUser) {
    std::string cfg = config(R"({"tunnels":[]})");
    Spawn how = launcher({"--mono", "--show-pid", "--config", cfg}, tmp_->path());
    how.argv.insert(how.argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    Launch run(how);
    ASSERT_EQ(run.launcherStatus(), 0) << run.err();
    ASSERT_GT(run.daemon(), 0) << run.err();
    EXPECT_EQ(procStatus(run.daemon(), "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(procStatus(run.daemon(), "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});
}

TEST_F(Handoff, GroupOtherThanThePrimaryOne) {
    std::string cfg = config(R"({"user":"nobody","group":"users","tunnels":[]})");
    Launch run(launcher({"--mono", "--show-pid", "--config", cfg}, tmp_->path()));
    ASSERT_GT(run.daemon(), 0) << run.err();
    EXPECT_EQ(procStatus(run.daemon(), "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(procStatus(run.daemon(), "Gid"), "100\t100\t100\t100");
}

TEST_F(Handoff, UnknownUserAbortsAlsoInTheForeground) {
    std::string cfg = config(R"({"user":"nobody2","tunnels":[]})");
    for (std::string mode : {"", "--foreground"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {"--mono", "--config", cfg};
        if (!mode.empty()) args.push_back(mode);
        RunResult r = run(launcher(args, tmp_->path()));
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, kBanner + "\n");
        EXPECT_EQ(r.err,
                  "ABORTED: Failed to get user nobody2 information.\n         Error: user: unknown user nobody2.\n");
        EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});
    }
}

TEST_F(Handoff, ForegroundRunsTheTunnelsInItsOwnProcessAndIds) {
    LoopbackServer backend(echoHandler());
    int port = freePort();
    std::string cfg = config(configJson({{.listenPort = port, .connectPort = backend.port()}}, {{"user", "nobody"}}));
    Background fg(launcher({"--foreground", "--mono", "--show-pid", "--config", cfg}, tmp_->path()));
    ASSERT_TRUE(fg.waitErr("Start successfully.") && fg.waitOut("Velquarto PID: ")) << fg.err();
    EXPECT_EQ(fg.out(), kBanner + "\nVelquarto PID: " + std::to_string(fg.pid()) + "\n");
    EXPECT_EQ(procStatus(fg.pid(), "Uid"), "0\t0\t0\t0");
    ASSERT_TRUE(waitListening(port));  // the start is reported before the listeners open
    EXPECT_EQ(roundTrip(port, "ping\n"), "ping\n");
    EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});
    EXPECT_EQ(fg.stop(SIGTERM), 0);
}

TEST_F(Handoff, TemporaryDirectoryForms) {
    // Relative directories are taken from the working directory, which the copy shares.
    auto work = openDir(false);
    fs::create_directory(work->file("reltmp"));
    fs::permissions(work->file("reltmp"), fs::perms::all | fs::perms::sticky_bit);
    struct Case {
        std::optional<std::string> tmpdir;
        std::string prefix;  // of the hand-off file's name
        std::string cwd;
    };
    for (const Case& c :
         {Case{"/var/tmp/", "/var/tmp/velquarto-"}, Case{std::nullopt, "/tmp/velquarto-"}, Case{"", "/tmp/velquarto-"},
          Case{"/tmp///", "/tmp///velquarto-"}, Case{"reltmp", "reltmp/velquarto-", work->path()},
          Case{"./reltmp//", "./reltmp//velquarto-", work->path()}, Case{".", "./velquarto-", tmp_->path()}}) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        std::string cfg = config(R"({"user":"nobody","tunnels":[]})");
        Spawn how = launcher({"--mono", "--show-pid", "--config", cfg}, c.tmpdir);
        how.cwd = c.cwd;
        Launch run(how);
        ASSERT_GT(run.daemon(), 0) << run.err();
        std::vector<std::string> args = cmdline(run.daemon());
        ASSERT_GE(args.size(), 4u);
        EXPECT_TRUE(args[3].starts_with(c.prefix)) << args[3];
        EXPECT_EQ(args[3].find_first_not_of("0123456789", c.prefix.size()), std::string::npos) << args[3];
        // The copy removed it, "/tmp///" counting as "/tmp/"; a file left behind goes all the same.
        std::error_code leftOver;
        EXPECT_FALSE(fs::remove(fs::path(c.cwd) / args[3], leftOver));
        EXPECT_EQ(run.err(), "SUCCESS: Start successfully.\n");
    }
}

TEST_F(Handoff, CopyThatCannotRemoveTheFileWarnsAndStartsItsTunnels) {
    // The copy may read the file but not delete it from a directory it cannot write.
    auto locked = openDir(false);
    LoopbackServer backend(echoHandler());
    int port = freePort();
    std::string cfg = config(configJson({{.listenPort = port, .connectPort = backend.port()}}, {{"user", "nobody"}}));
    Launch run(launcher({"--mono", "--show-pid", "--config", cfg}, locked->path()));
    ASSERT_GT(run.daemon(), 0) << run.err();
    std::vector<std::string> files = handoffFiles(locked->path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(run.err(), "WARNING: Failed to delete temporary configuration file " + files[0] +
                             ".\n         Error: remove " + files[0] + ": Permission denied.\n" +
                             "SUCCESS: Start successfully.\n");
    ASSERT_TRUE(waitListening(port));  // the start is reported before the listeners open
    EXPECT_EQ(roundTrip(port, "still served\n"), "still served\n");

    // What the launcher wrote: the loaded configuration, one space per level, only for nobody.
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    std::string text = readFile(files[0]);
    EXPECT_TRUE(
        text.starts_with("{\n \"user\": \"nobody\",\n \"group\": \"\",\n \"tunnels\": [\n  {\n   \"listen\": {\n"))
        << text;
    EXPECT_TRUE(text.ends_with("\n  }\n ]\n}")) << text;
}

TEST_F(Handoff, ConfigurationsWithoutTunnels) {
    for (std::string json :
         {R"({"user":"nobody"})", R"({"user":"nobody","tunnels":null})", R"({"user":"nobody","tunnels":[]})"}) {
        SCOPED_TRACE(json);
        Launch run(launcher({"--mono", "--show-pid", "--config", config(json)}, tmp_->path()));
        ASSERT_EQ(run.launcherStatus(), 0);
        ASSERT_GT(run.daemon(), 0) << run.err();
        EXPECT_EQ(run.err(), "SUCCESS: Start successfully.\n");
        EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});
    }
}

TEST_F(Handoff, LauncherEndsAtOnceEvenWhenTheCopyFails) {
    // The copy, as nobody, can neither read nor remove a file in a directory only root may enter.
    auto closed = std::make_unique<TempDir>();
    std::string cfg = config(R"({"user":"nobody","tunnels":[]})");
    Launch run(launcher({"--mono", "--config", cfg}, closed->path()));
    EXPECT_EQ(run.launcherStatus(), 0);
    ASSERT_TRUE(run.waitClosed()) << run.err();
    std::vector<std::string> files = handoffFiles(closed->path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(run.out(), kBanner + "\n" + "\n\n");
    EXPECT_EQ(run.err(), "WARNING: Failed to delete temporary configuration file " + files[0] +
                             ".\n         Error: remove " + files[0] + ": Permission denied.\n" +
                             "ABORTED: Failed to read configuration file: " + files[0] + ".\n         Error: stat " +
                             files[0] + ": Permission denied.\n");
}

TEST_F(Handoff, HandoffFailuresCleanUpAndAbort) {
    std::string cfg = config(R"({"user":"nobody","tunnels":[]})");
    RunResult missingDir = run(launcher({"--mono", "--config", cfg}, tmp_->file("missing")));
    EXPECT_EQ(missingDir.status, 4);
    EXPECT_TRUE(std::regex_match(
        missingDir.err, std::regex("ABORTED: Failed to create temporary file\\.\n         Error: open " + tmp_->path() +
                                   "/missing/velquarto-[0-9]+: No such file or directory\\.\n")))
        << missingDir.err;

    // An ordinary user cannot give the file to root: it is created, then removed again, from a
    // relative temporary directory too.
    std::string rootCfg = config(R"({"user":"root","tunnels":[]})");
    for (std::string tmpdir : {tmp_->path(), fs::path(tmp_->path()).filename().string()}) {
        SCOPED_TRACE(tmpdir);
        Spawn asNobody = launcher({"--mono", "--config", rootCfg}, tmpdir);
        asNobody.argv.insert(asNobody.argv.begin(),
                             {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
        asNobody.cwd = fs::path(tmp_->path()).parent_path();
        RunResult chown = run(asNobody);
        EXPECT_EQ(chown.status, 4);
        EXPECT_TRUE(chown.err.starts_with("ABORTED: Failed to create temporary file.\n         Error: chown " + tmpdir +
                                          "/velquarto-"))
            << chown.err;
        EXPECT_TRUE(chown.err.ends_with(": Operation not permitted.\n")) << chown.err;
        EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});
    }

    // Found through a relative directory of PATH: refused.
    auto bin = openDir(false);
    fs::copy_file(binaryPath(), bin->file("velquarto"));
    Spawn relative = launcher({"--mono", "--config", cfg}, tmp_->path());
    relative.file = bin->file("velquarto");
    relative.argv[0] = "velquarto";
    relative.cwd = bin->path();
    relative.env = {"HOME=" + home_->path(), "TMPDIR=" + tmp_->path(), "PATH=/nonexistent:."};
    RunResult lookup = run(relative);
    EXPECT_EQ(lookup.status, 4);
    EXPECT_TRUE(lookup.err.starts_with("ABORTED: Failed to fetch velquarto exectable path.\n         Error: "))
        << lookup.err;
    EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});

    // An executable that root may run but nobody may not: the exec in the child fails.
    fs::permissions(bin->file("velquarto"), fs::perms::owner_all);
    RunResult start =
        run({.argv = {bin->file("velquarto"), "--mono", "--config", cfg}, .env = envWith(home_->path(), tmp_->path())});
    EXPECT_EQ(start.status, 4);
    EXPECT_EQ(start.err, "ABORTED: Failed to start daemon process.\n         Error: exec " + bin->file("velquarto") +
                             ": Permission denied.\n");
    EXPECT_EQ(handoffFiles(tmp_->path()), std::vector<std::string>{});
}

TEST_F(Handoff, BareProgramNameIsFoundInPath) {
    auto bin = openDir(false);
    fs::copy_file(binaryPath(), bin->file("velquarto"));
    std::string cfg = config(R"({"user":"nobody","tunnels":[]})");
    Spawn how = launcher({"velquarto", "--mono", "--show-pid", "--config", cfg}, tmp_->path());
    how.argv.erase(how.argv.begin());
    how.file = bin->file("velquarto");
    how.env = {"HOME=" + home_->path(), "TMPDIR=" + tmp_->path(), "PATH=/nonexistent:" + bin->path() + "/"};
    Launch run(how);
    ASSERT_GT(run.daemon(), 0) << run.err();
    EXPECT_EQ(cmdline(run.daemon()).at(0), bin->file("velquarto"));
}

// Reloading by running the launcher again: the new copy takes the listeners over through the old one's
// control socket.
class Takeover : public Handoff {
protected:
    // A configuration of a tunnel (and more) with takeover; rewritten in place, as a reload edits the file.
    std::string write(const std::string& extra, int port, int backendPort, const std::string& moreTunnels = "") {
        std::string json = R"({"user":"nobody","takeover":true)" + extra + R"(,"tunnels":[)" +
                           TunnelEntry{.listenPort = port, .connectPort = backendPort}.json().dump() + moreTunnels +
                           "]}";
        return home_->write("takeover.json", json);
    }
    Spawn launch(const std::string& cfg) { return launcher({"--mono", "--show-pid", "--config", cfg}, tmp_->path()); }
};

const std::string kHandedOver = "SUCCESS: Listeners handed over to a new copy; finishing open connections.\n";

// Clients that connect while the launcher runs again are all served, by one copy or the other; new
// ones reach the new backend; a connection opened before keeps flowing, and the old copy ends with it.
// A listener that only the old configuration has is gone.
TEST_F(Takeover, ReloadServesEveryClientAndDrainsTheOldCopy) {
    LoopbackServer before(echoHandler()), after(echoHandler());
    const int port = freePrivilegedPort(), dropped = freePort();
    std::string cfg = write("", port, before.port(),
                            "," + TunnelEntry{.listenPort = dropped, .connectPort = before.port()}.json().dump());
    auto old = std::make_unique<Launch>(launch(cfg));
    ASSERT_GT(old->daemon(), 0) << old->err();
    Fd open = connectTunnel(port);
    ASSERT_TRUE(open && echoes(open.get(), "before\n"));

    // A client loop that round-trips without pause; every failure counts, and so does the longest gap.
    std::atomic<bool> done{false};
    std::atomic<int> served{0}, failed{0};
    std::atomic<long> longestMs{0};
    std::thread loop([&] {
        auto last = std::chrono::steady_clock::now();
        for (int i = 0; i < 200000 && !done; ++i) {
            Fd fd = connectLoopback(port);
            if (fd) setIoBound(fd.get(), 5);
            if (fd && echoes(fd.get(), "loop\n")) {
                ++served;
            } else {
                ++failed;
            }
            auto now = std::chrono::steady_clock::now();
            long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (gap > longestMs) longestMs = gap;
            last = now;
        }
    });
    while (served < 20) std::this_thread::sleep_for(1ms);

    write("", port, after.port());
    Launch next(launch(cfg));
    ASSERT_GT(next.daemon(), 0) << next.err();
    EXPECT_EQ(next.err(), "SUCCESS: Start successfully.\n");
    ASSERT_TRUE(old->waitErr(kHandedOver)) << old->err();
    const int afterBefore = after.accepted();
    for (int until = served + 200; served < until && !failed;) std::this_thread::sleep_for(1ms);
    done = true;
    loop.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(after.accepted(), afterBefore);
    std::cout << "reload: " << served << " round trips, " << failed << " failed, longest gap " << longestMs << " ms\n";
    const int beforeCount = before.accepted();
    EXPECT_EQ(roundTrip(port, "new\n"), "new\n");
    EXPECT_EQ(before.accepted(), beforeCount);
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        refused = !connectLoopback(dropped);
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "port " << dropped << " still listens";

    // The old copy still relays the connection it had, and ends with status 0 once that has ended.
    EXPECT_TRUE(echoes(open.get(), "still here\n"));
    EXPECT_EQ(old->waitExit(0s), std::nullopt);
    open = Fd();
    EXPECT_EQ(old->waitExit(10s), 0);
    EXPECT_EQ(old->err(), "SUCCESS: Start successfully.\n" + kHandedOver);
    const std::string control = controlSocketOf(next.daemon());
    EXPECT_TRUE(!control.empty() && fs::exists(control)) << "the old copy took the new one's control socket along";
    EXPECT_EQ(procStatus(next.daemon(), "Uid"), "65534\t65534\t65534\t65534");
}

TEST_F(Takeover, DrainTimeoutCutsWhatIsLeft) {
    LoopbackServer backend(echoHandler());
    const int port = freePort();
    std::string cfg = write(R"(,"drain-timeout":1)", port, backend.port());
    Launch old(launch(cfg));
    ASSERT_GT(old.daemon(), 0) << old.err();
    Fd open = connectTunnel(port);
    ASSERT_TRUE(open && echoes(open.get(), "x"));
    Launch next(launch(cfg));
    ASSERT_GT(next.daemon(), 0) << next.err();
    EXPECT_EQ(old.waitExit(10s), 0);
    bool ended = false;
    EXPECT_EQ(readAll(open.get(), &ended), "");
    EXPECT_TRUE(ended);
}

// The control socket's directory admits the daemon's user alone; one who got in all the same is
// refused by the peer check and learns nothing. The socket goes when its copy stops.
TEST_F(Takeover, OtherUsersCannotReachTheControlSocket) {
    // The daemon runs as "daemon" (1), whose control directory no other test uses, and "bin" (2) asks.
    LoopbackServer backend(echoHandler());
    const int port = freePort();
    std::string cfg = home_->write("daemon.json", configJson({{.listenPort = port, .connectPort = backend.port()}},
                                                             {{"user", "daemon"}, {"takeover", true}}));
    Launch run(launch(cfg));
    ASSERT_GT(run.daemon(), 0) << run.err();
    std::string socket = controlSocketOf(run.daemon());
    ASSERT_TRUE(socket.starts_with("/var/run/velquarto/1/")) << socket;
    EXPECT_EQ(connectAs(2, socket), EACCES);

    fs::permissions(fs::path(socket).parent_path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(socket, fs::perms::others_all, fs::perm_options::add);
    EXPECT_EQ(connectAs(2, socket), ECONNRESET);
    EXPECT_TRUE(run.waitErr("WARNING: Refused a takeover from user id 2.\n")) << run.err();
    EXPECT_EQ(roundTrip(port, "kept\n"), "kept\n");
    EXPECT_EQ(run.stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(socket));
}

// Without the key there is no control socket: a second launch finds the port busy, as it always has.
TEST_F(Handoff, WithoutTakeoverASecondLaunchFindsItsPortBusy) {
    LoopbackServer backend(echoHandler());
    const int port = freePort();
    std::string cfg = config(configJson({{.listenPort = port, .connectPort = backend.port()}}, {{"user", "nobody"}}));
    Launch first(launcher({"--mono", "--show-pid", "--config", cfg}, tmp_->path()));
    ASSERT_GT(first.daemon(), 0) << first.err();
    EXPECT_EQ(controlSocketOf(first.daemon()), "");
    Background second(launcher({"--mono", "--config", cfg}, tmp_->path()));
    EXPECT_TRUE(second.waitErr("Error: listen 127.0.0.1:" + std::to_string(port) + ": Address already in use.\n"))
        << second.err();
    EXPECT_TRUE(second.waitErr("ABORTED: No tunnels were activated.\n")) << second.err();
    EXPECT_EQ(roundTrip(port, "first\n"), "first\n");
}

// A renewed certificate in the same files: the launcher run again loads it, and new clients get it at
// once, from the listener taken over.
TEST_F(Takeover, RenewedCertificateIsServedRightAfterTheReload) {
    const TestPki& pki = testPki();
    auto secrets = std::make_unique<TempDir>();
    TestCert::Files files = pki.server.write(*secrets, "server", pki.intermediate.certPem());
    LoopbackServer backend(echoHandler());
    const int port = freePrivilegedPort();
    std::string cfg = home_->write(
        "tls.json", R"({"user":"nobody","takeover":true,"tunnels":[{"listen":{"address":"127.0.0.1","port":)" +
                        std::to_string(port) + R"(,"certs":[{"cert":")" + files.cert + R"(","key":")" + files.key +
                        R"("}]},"connect":{"address":"127.0.0.1","port":)" + std::to_string(backend.port()) + "}}]}");
    Launch old(launch(cfg));
    ASSERT_GT(old.daemon(), 0) << old.err();
    ASSERT_TRUE(servesCertificate(port, pki.server));

    pki.serverRsa.write(*secrets, "server", pki.intermediate.certPem());
    // The launcher returns once the new copy serves: the first client after it gets the new certificate.
    bool renewedAtOnce = false;
    Launch next(launch(cfg), [&] { renewedAtOnce = servesCertificate(port, pki.serverRsa); });
    ASSERT_GT(next.daemon(), 0) << next.err();
    EXPECT_TRUE(renewedAtOnce);
    ASSERT_TRUE(old.waitErr(kHandedOver)) << old.err();
    SslCtx trusting = trustingClientContext(testPki().root.x509());
    TlsConn renewed = TlsConn::connect(port, trusting.get(), "localhost");
    ASSERT_TRUE(renewed.ok());
    EXPECT_TRUE(echoes(renewed, "renewed\n"));
    EXPECT_EQ(old.waitExit(10s), 0);
}

// The copy needs no ids of its own: these run as any user.
class DaemonCopy : public Handoff {
protected:
    void SetUp() override {
        home_ = openDir(false);
        tmp_ = openDir(true);
    }

    // A daemon copy started directly, as a launcher would, in the isolated temporary directory.
    RunResult copy(const std::string& path, std::string cwd = "") {
        Spawn how{.argv = {binaryPath(), "--daemon", "--mono", "--show-pid", "--config", path},
                  .env = envWith(home_->path(), tmp_->path()),
                  .cwd = cwd};
        Background daemon(how);
        bool started = daemon.waitErr("Start successfully.");
        RunResult r;
        r.status = started ? daemon.stop(SIGTERM) : daemon.wait(10s).value_or(-1);
        r.out = daemon.out();
        r.err = daemon.err();
        return r;
    }
};

TEST_F(DaemonCopy, RemovesOnlyFilesOfTheTemporaryDirectory) {
    auto elsewhere = openDir(false);
    const std::string json = R"({"tunnels":[]})";
    struct Case {
        std::string file;   // where the configuration is
        std::string given;  // the --config value
        std::string cwd;
        bool removed;
    };
    const std::vector<Case> cases = {
        {tmp_->write("velquarto-1", json), tmp_->file("velquarto-1"), "", true},
        {elsewhere->write("config.json", json), elsewhere->file("config.json"), "", false},
        {tmp_->write("velquarto-2", json), "velquarto-2", tmp_->path(), false},
        {elsewhere->write("x.json", json),
         tmp_->path() + "/../" + fs::path(elsewhere->path()).filename().string() + "/x.json", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        RunResult r = copy(c.given, c.cwd);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "SUCCESS: Start successfully.\n");
        EXPECT_TRUE(r.out.starts_with("\n\nVelquarto PID: ")) << r.out;
        EXPECT_EQ(fs::exists(c.file), !c.removed);
    }
}

TEST_F(DaemonCopy, UnreadableHandoffIsRemovedAllTheSame) {
    // A hand-off file holds keys and pass phrases: a copy that cannot use it must not leave it behind.
    std::string broken = tmp_->write("velquarto-3", "{\n \"user\": ,\n}");
    RunResult r = copy(broken);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(fs::exists(broken));
}

// A --config that names no file, or a directory, leaves nothing to remove: only the read failure is
// reported.
TEST_F(DaemonCopy, NothingToRemoveIsNotWarnedAbout) {
    fs::create_directory(tmp_->file("velquarto-d"));
    struct Case {
        std::string path, error;
    } cases[] = {
        {tmp_->file("velquarto-42"), "stat " + tmp_->file("velquarto-42") + ": No such file or directory"},
        {tmp_->file("velquarto-d"), tmp_->file("velquarto-d") + " isn't a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RunResult r = copy(c.path);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err,
                  "ABORTED: Failed to read configuration file: " + c.path + ".\n         Error: " + c.error + ".\n");
    }
    EXPECT_TRUE(fs::is_directory(tmp_->file("velquarto-d")));
}

TEST_F(DaemonCopy, ConfigPathIsRequired) {
    RunResult none = run({.argv = {binaryPath(), "--daemon", "--mono"}, .env = envWith(home_->path(), tmp_->path())});
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_EQ(none.out, "\n\n");

    home_->write("velquarto.json", R"({"tunnels":[]})");
    RunResult found = run({.argv = {binaryPath(), "--daemon", "--mono"}, .env = envWith(home_->path(), tmp_->path())});
    EXPECT_EQ(found.status, 1);
    EXPECT_EQ(found.out, "\n\n");
    EXPECT_EQ(found.err, "ABORTED: The --config option is required.\n");
}

}  // namespace
