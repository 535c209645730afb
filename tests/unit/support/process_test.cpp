// The test support's own clean-up: what a Background leaves behind when a descendant of its program
// outlives it, and what the port locks leave in the temporary directory.
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "support/peers.hpp"

namespace {

using namespace vqtest;

// Waits (boundedly) until the file holds something.
std::string awaitContent(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s * kSlowBuildFactor;
    std::string text;
    while ((text = readFile(path)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return text;
}

// Opens the FIFO for writing once a reader has it open (boundedly): empty when none came.
Fd openFifoWriter(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s * kSlowBuildFactor;
    for (;;) {
        Fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return fd;
        std::this_thread::sleep_for(2ms);
    }
}

// The shell's background child keeps the output pipes and writes to them only after the Background is
// gone: by then nothing may be left reading them (into the destroyed object), so the write fails.
TEST(Background, LeavesNoReaderBehindForADescendantsOutput) {
    TempDir dir;
    const std::string go = dir.file("go"), result = dir.file("result");
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const std::string late =
        "trap '' PIPE; read line <" + go + "; if echo late >&2; then echo read; else echo unread; fi >" + result;
    auto shell = std::make_unique<Background>(Spawn{.argv = {"/bin/sh", "-c", "(" + late + ") & echo started"}});
    ASSERT_TRUE(shell->waitOut("started")) << shell->err();
    shell.reset();

    Fd writer = openFifoWriter(go);
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), "go\n", 3), 3);
    writer = Fd();
    EXPECT_EQ(awaitContent(result), "unread\n");
}

// The probe takes a port in a temporary directory of its own, and a child it forks ends first.
TEST(FreePort, LockFilesEndWithTheProcessThatTookThem) {
    TempDir tmp;
    RunResult r = run({.argv = {VQ_PORT_PROBE}, .env = isolatedEnv(tmp.path())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(", 1 file\n")) << r.out;  // the child's exit left the lock in place
    std::string left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path()))
        left += entry.path().string() + "\n";
    EXPECT_EQ(left, "");
}

}  // namespace
