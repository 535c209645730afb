// The launcher's hand-off to its daemon copy, watched from outside: ids, the hand-off file, the
// copy's command line and what the copy removes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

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

// A launcher run whose daemon copy keeps running: the copy is found by its process-id line and is
// ended (and reaped) when the object goes.
class Launch {
public:
    explicit Launch(const Spawn& how) : launcher_(how) {
        launcherStatus_ = launcher_.wait(20s);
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
