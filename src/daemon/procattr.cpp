// The one place where the program changes user and group: the start of the daemon copy, whose
// failures before its new image runs are worded by the step that failed.
#include "daemon/procattr.hpp"

#include <unistd.h>

namespace vq::daemon {
namespace {

Error startError(const sys::SpawnFailure& f, const std::string& path, const ProcAttr& attr) {
    switch (f.step) {
        case sys::SpawnStep::pipe:
            return systemError("pipe", f.err);
        case sys::SpawnStep::fork:
            return systemError("fork", f.err);
        case sys::SpawnStep::groups:
            return systemError("setgroups", f.err);
        case sys::SpawnStep::gid:
            return systemError("setgid " + std::to_string(attr.gid), f.err);
        case sys::SpawnStep::uid:
            return systemError("setuid " + std::to_string(attr.uid), f.err);
        case sys::SpawnStep::exec:
            return systemError("exec " + path, f.err);
        case sys::SpawnStep::lostReport:
            return Error("start " + path + ": lost the child's report");
        case sys::SpawnStep::streams:
        case sys::SpawnStep::report:
            break;
    }
    return systemError("start " + path, f.err);
}

}  // namespace

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid) { return {uid, gid, ::geteuid() == 0}; }

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr,
                           const std::vector<int>& listeners) {
    sys::Spawned child =
        sys::spawnProcess({.path = path, .argv = argv, .closeOthers = true, .passOn = listeners, .ids = attr});
    if (child) return child.pid;
    return startError(child.failure, path, attr);
}

}  // namespace vq::daemon
