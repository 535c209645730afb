// Starting child programs: the one fork and exec of the program, whose child reports a failure met
// before its new image runs through a close-on-exec pipe.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vq::sys {

// A pipe whose ends close on exec, so no child but the intended one inherits it.
bool closeOnExecPipe(int fds[2]);

// The descriptor made close-on-exec and moved above the standard three (the original closed), so that
// setting up a child's streams can never overwrite it. -1 with errno set when that fails; the
// descriptor is closed then.
int aboveStandardStreams(int fd);

// Where one of the child's standard streams comes from.
struct ChildStream {
    enum class From {
        launcher,    // the launcher's own descriptor, passed on even when it is marked close-on-exec
        nullDevice,  // /dev/null, read-only for standard input, write-only otherwise
        descriptor,  // `fd`, duplicated onto the stream
    };
    From from = From::launcher;
    int fd = -1;
};

// The ids the child takes before its new image runs: the group first, then the user.
struct ChildIds {
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool clearGroups = false;  // empty the supplementary groups before the ids change
};

// The working directory and the session are always the launcher's.
struct SpawnRequest {
    std::string path;                                     // run as it is, never looked up
    std::vector<std::string> argv;                        // argv[0] included
    std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; absent: the launcher's
    std::array<ChildStream, 3> streams{};                 // standard input, output and error
    bool closeOthers = false;                             // no descriptor but the standard three reaches the new image
    std::vector<int> passOn;                              // above the standard three: reach the new image as they are
    std::optional<ChildIds> ids;
};

// The step at which a start failed; `err` is the errno of that step.
enum class SpawnStep : int { pipe, fork, streams, groups, gid, uid, exec, report, lostReport };

struct SpawnFailure {
    SpawnStep step = SpawnStep::exec;
    int err = 0;  // EIO for lostReport: the child ended in the middle of its report
};

struct Spawned {
    pid_t pid = -1;  // the running child, once its new image runs
    SpawnFailure failure;
    explicit operator bool() const { return pid > 0; }
};

// Starts the program and returns once its new image runs or the start has failed. A child that
// failed before its new image ran has been waited for; a started one is the caller's to wait for.
// Only a failure to read the child's report (step `report`) leaves a child whose fate is unknown.
Spawned spawnProcess(const SpawnRequest& request);

// Waits for the child to end, through interruptions, and gives its raw wait status. Fails with
// "wait: <reason>", coded with the errno.
Result<int> waitChild(pid_t pid);

}  // namespace vq::sys
