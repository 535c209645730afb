// The hand-off file: its name, content, mode and owner, and which paths the daemon copy removes.
#include "daemon/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/env.hpp"
#include "support/process.hpp"

namespace {

using namespace vqtest;
namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
    // lstat does not follow a symbolic link, so a link in place of the file would fail the S_ISREG
    // check of the caller.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The part after the directory must be the prefix and a decimal number that fits 32 bits.
void expectHandoffName(const std::string& name, const std::string& dir) {
    // An ASSERT here ends only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(name.starts_with(dir + "velquarto-")) << name;
    // "velquarto-" has 10 characters, so "/tmp/velquarto-42" with dir "/tmp/" leaves "42".
    std::string number = name.substr(dir.size() + 10);
    // An empty string must stop the check here, since std::stoull would throw on it.
    ASSERT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_LE(std::stoull(number), 0xffffffffull);
}

TEST(EncodeHandoff, OneSpacePerLevel) {
    vq::model::Config c{.User = "nobody",
                        .Tunnels = std::vector<vq::model::Tunnel>{
                            {.Listen = {.Addr = "127.0.0.1", .Port = 1, .Certs = std::vector<vq::model::CertKeyPair>{}},
                             .Connect = {.CADatas = std::vector<vq::model::CertItem>{{.CertPem = "P<"}}}}}};
    vq::Result<std::string> text = vq::daemon::encodeHandoff(c);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_TRUE(
        text->starts_with("{\n \"user\": \"nobody\",\n \"group\": \"\",\n \"tunnels\": [\n  {\n   \"listen\": {\n"
                          "    \"address\": \"127.0.0.1\",\n    \"port\": 1,\n    \"certs\": [],\n"))
        << *text;
    EXPECT_NE(
        text->find(
            "\n    \"ca_pem\": [\n     {\n      \"cert\": \"\",\n      \"cert_pem\": \"P\\u003c\"\n     }\n    ],"),
        std::string::npos)
        << *text;
    EXPECT_TRUE(text->ends_with("\n   }\n  }\n ]\n}")) << *text;
    // Settings of ours that are set follow the documented fields, and come back as they went.
    c.Tunnels->at(0).Listen.HandshakeTimeout = 5;
    c.Tunnels->at(0).Connect.IdleTimeout = 7;
    text = vq::daemon::encodeHandoff(c);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_NE(text->find("\"custom\": \"\",\n    \"handshake-timeout\": 5\n   },"), std::string::npos) << *text;
    EXPECT_TRUE(text->ends_with("\"custom\": \"\",\n    \"idle-timeout\": 7\n   }\n  }\n ]\n}")) << *text;
    vq::model::Config back;
    ASSERT_FALSE(vq::model::decodeJson(*text, back));
    EXPECT_EQ(back, c);
    // Absent tunnels stay null, right before the closing brace.
    EXPECT_EQ(*vq::daemon::encodeHandoff({.User = "u"}),
              "{\n \"user\": \"u\",\n \"group\": \"\",\n \"tunnels\": null\n}");
}

TEST(CreateTempByData, NameContentModeAndOwner) {
    TempDir dir;
    ScopedEnv env("TMPDIR", dir.path());
    const std::string data = "{\n \"user\": \"nobody\"\n}";
    ::umask(022);
    // A mode wider than the 0600 of the creation shows that the mode is set afterwards.
    vq::daemon::TempFile f = vq::daemon::CreateTempByData(data, 0640, ::getuid(), ::getgid(), "velquarto-");
    ASSERT_FALSE(f.error) << f.error->text();
    expectHandoffName(f.name, dir.path() + "/");
    EXPECT_EQ(readFile(f.name), data);
    struct stat st = statOf(f.name);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    vq::daemon::TempFile second =
        vq::daemon::CreateTempByData(data, vq::daemon::kHandoffMode, ::getuid(), ::getgid(), "velquarto-");
    ASSERT_FALSE(second.error);
    EXPECT_NE(second.name, f.name);
    EXPECT_EQ(statOf(second.name).st_mode & 07777, 0600u);
    if (::geteuid() != 0) GTEST_SKIP() << "the owner change needs root";
    vq::daemon::TempFile owned =
        vq::daemon::CreateTempByData(data, vq::daemon::kHandoffMode, 65534, 65534, "velquarto-");
    ASSERT_FALSE(owned.error) << owned.error->text();
    st = statOf(owned.name);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST(CreateTempByData, DirectoryForms) {
    TempDir dir;
    {
        ScopedEnv env("TMPDIR", dir.path() + "/");
        vq::daemon::TempFile f =
            vq::daemon::CreateTempByData("x", vq::daemon::kHandoffMode, ::getuid(), ::getgid(), "velquarto-");
        ASSERT_FALSE(f.error);
        expectHandoffName(f.name, dir.path() + "/");
        EXPECT_EQ(f.name.find("//"), std::string::npos) << f.name;
    }
    for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv env("TMPDIR", unset);
        vq::daemon::TempFile f =
            vq::daemon::CreateTempByData("x", vq::daemon::kHandoffMode, ::getuid(), ::getgid(), "velquarto-");
        ASSERT_FALSE(f.error);
        expectHandoffName(f.name, "/tmp/");
        fs::remove(f.name);
    }
}

TEST(CreateTempByData, FailuresSayWhetherAFileWasMade) {
    TempDir dir;
    {
        ScopedEnv env("TMPDIR", dir.file("missing"));
        vq::daemon::TempFile f =
            vq::daemon::CreateTempByData("x", vq::daemon::kHandoffMode, ::getuid(), ::getgid(), "velquarto-");
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.name, "");
        EXPECT_TRUE(f.error->text().starts_with("open " + dir.file("missing") + "/velquarto-")) << f.error->text();
        EXPECT_TRUE(f.error->text().ends_with(": No such file or directory")) << f.error->text();
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    // An ordinary user cannot give the file to root: the file exists and its name comes back.
    fs::permissions(dir.path(), fs::perms::all);
    ScopedEnv env("TMPDIR", dir.path());
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            vq::daemon::TempFile f = vq::daemon::CreateTempByData("x", vq::daemon::kHandoffMode, 0, 0, "velquarto-");
            std::fprintf(stderr, "[%s] %s\n", f.name.c_str(), f.error ? f.error->text().c_str() : "no error");
            std::_Exit(f.error && !f.name.empty() && fs::exists(f.name) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "\\[.*/velquarto-[0-9]+\\] chown .*/velquarto-[0-9]+: Operation not permitted");
}

TEST(DeleteTempFiles, OnlyPathsBelowTheTemporaryDirectory) {
    TempDir dir, outside;
    const std::string other = fs::path(outside.path()).filename().string();
    fs::create_directory(outside.file("sub"));
    fs::create_symlink(outside.file("sub"), dir.file("link"));
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());

    struct Case {
        std::string tmpdir;
        std::string file;  // created in `dir` unless it starts with "outside:"
        std::string path;  // given to DeleteTempFiles
        bool removed;
    };
    const std::vector<Case> cases = {
        {dir.path(), "velquarto-1", dir.file("velquarto-1"), true},
        {dir.path() + "///", "velquarto-2", dir.file("velquarto-2"), true},
        {dir.path(), "velquarto-3", dir.path() + "//sub/../velquarto-3", true},
        {dir.path(), "velquarto-4", "velquarto-4", false},
        {dir.path(), "velquarto-5", "./velquarto-5", false},
        {dir.path(), "outside:x", outside.file("x"), false},
        {dir.path(), "outside:y", dir.path() + "/../" + other + "/y", false},
        // The kernel would follow the link out of the directory; the cleaned path stays inside,
        // where there is no such file.
        {dir.path(), "outside:z", dir.path() + "/link/../z", false},
        // A relative directory is a text like any other; "." takes in every path that stays below it.
        {"rel", "rel/velquarto-6", "rel/velquarto-6", true},
        {"./rel/", "rel/velquarto-7", "rel//./velquarto-7", true},
        {"rel", "velquarto-8", "rel/../velquarto-8", false},
        {"rel", "rel/velquarto-9", dir.file("rel/velquarto-9"), false},
        {".", "velquarto-10", "./velquarto-10", true},
        {".", "outside:w", "../" + other + "/w", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir + " " + c.path);
        ScopedEnv env("TMPDIR", c.tmpdir);
        bool out = c.file.starts_with("outside:");
        std::string file = out ? outside.write(c.file.substr(8), "secret") : dir.write(c.file, "secret");
        vq::Status err = vq::daemon::DeleteTempFiles(c.path);
        EXPECT_FALSE(err) << err->text();
        EXPECT_EQ(!fs::exists(file), c.removed);
    }
    fs::current_path(cwd);
}

// Only a file that is there and stays is a failure: no file, or a directory, is nothing to remove.
TEST(DeleteTempFiles, FailsOnlyWhenAFileStays) {
    TempDir dir;
    ScopedEnv env("TMPDIR", dir.path());
    fs::create_directory(dir.file("velquarto-d"));
    dir.write("velquarto-f", "");
    for (std::string name : {"velquarto-9", "velquarto-d", "velquarto-f/x"}) {
        vq::Status err = vq::daemon::DeleteTempFiles(dir.file(name));
        EXPECT_FALSE(err) << err->text();
    }
    EXPECT_TRUE(fs::exists(dir.file("velquarto-d")));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string kept = dir.write("velquarto-k", "secret");
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            vq::Status err = vq::daemon::DeleteTempFiles(kept);
            std::fprintf(stderr, "%s\n", err ? err->text().c_str() : "no error");
            std::_Exit(err ? 0 : 1);
        },
        testing::ExitedWithCode(0), "remove .*/velquarto-k: Permission denied");
}

}  // namespace
