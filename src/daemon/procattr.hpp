// Process attributes of the daemon copy and its start under the configured user and group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sys/spawn.hpp"

namespace vq::daemon {

// The daemon copy's process attributes beyond what every child shares with its launcher.
using ProcAttr = sys::ChildIds;

// Credentials of the child: the group id is set before the user id, and a launcher running as the
// superuser drops its supplementary groups so that the child holds the configured ids alone.
ProcAttr buildProcAttr(uint32_t uid, uint32_t gid);

// Starts `path` with `argv` (argv[0] included) under the attributes: the launcher's standard streams,
// working directory and environment, no other descriptor but the listening sockets handed over, same
// session. A failure before the new image runs (dropping groups, changing ids, executing) is the
// start's error. Gives the child's process id; nothing here waits for a child that runs.
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr,
                           const std::vector<int>& listeners = {});

}  // namespace vq::daemon
