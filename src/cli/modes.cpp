// The entry and its run modes.
#include "cli/modes.hpp"

#include <unistd.h>

#include "base/console.hpp"
#include "cli/usage.hpp"
#include "cli/version.hpp"
#include "config/display.hpp"
#include "config/locate.hpp"
#include "credentials/loading.hpp"
#include "daemon/control.hpp"
#include "daemon/handoff.hpp"
#include "daemon/listeners.hpp"
#include "daemon/procattr.hpp"
#include "render/json_display.hpp"
#include "sys/paths.hpp"
#include "sys/users.hpp"
#include "tunnel/supervisor.hpp"

namespace vq {
namespace {

constexpr std::string_view kDeleteFailed = "Failed to delete temporary configuration file %s.";

// The statuses of the steps' own failures: configuration (reading, display), credential files, and
// the launcher preparation, hand-off and tunnel start.
constexpr int kConfigStatus = 3;
constexpr int kCredentialStatus = 2;
constexpr int kLaunchStatus = 4;

// The display is rendered only once every check has passed, so an abort leaves no partial output.
void showConfig(const std::string& locatedPath, bool mono, bool passphrase) {
    constexpr int kWidth = 120;
    DisplayText text = prepareDisplay(locatedPath, mono, passphrase);
    writeOut(text.header);
    writeOut(mono ? PlainJSON(text.json, kWidth) : ColorJSON(text.json, "", kWidth));
}

// What the launcher preparation resolved: the ids the daemon copy runs under, the listening sockets
// handed to it and the hand-off text.
struct Prepared {
    UserIds ids;
    std::vector<int> listeners;
    std::string text;
};

// Shared by the launcher and the foreground mode, which runs every step and its aborts without using
// the results. The listeners are opened here, after the ids are known and before the hand-off text
// records them: the one point where the launcher's privileges serve the copy.
Prepared prepareLaunch(Config& config, const std::string& locatedPath, bool mono, bool foreground) {
    if (config.User.empty()) {
        Result<std::string> name = currentUserName();
        CheckError(name.status(), true, 4, mono, "Failed to get current user.");
        config.User = *name;
    }
    Result<UserIds> ids = GetUserIds(config.User, config.Group);
    CheckError(ids.status(), true, 4, mono, "Failed to get user %s information.", {config.User});
    std::vector<int> listeners = assignListeners(config, !foreground && opensListenersForCopy(ids->uid));
    config.Control.clear();
    if (config.Takeover) {
        // Without its directory the copy serves no control socket: it runs, but cannot be taken over.
        uint32_t uid = foreground ? ::geteuid() : ids->uid, gid = foreground ? ::getegid() : ids->gid;
        Result<std::string> control = controlPath(locatedPath, uid);
        Status failed = control ? prepareControlDirectory(*control, uid, gid) : control.status();
        if (!CheckError(failed, false, -1, mono, "Failed to prepare the control socket for takeover."))
            config.Control = *control;
    }
    Result<std::string> text = encodeHandoff(config);
    CheckError(text.status(), true, 4, mono, "Failed to convert configuration.");
    return {*ids, std::move(listeners), *text};
}

void removeHandoff(const std::string& path, bool mono) {
    CheckError(DeleteTempFiles(path), false, -1, mono, kDeleteFailed, {path});
}

// Writes the hand-off file and starts the daemon copy under the resolved ids; any failure removes
// the file again before it aborts. The copy is never waited for.
void handOff(const Invocation& inv, const Prepared& prepared) {
    const Settings& s = inv.settings;
    TempFile file = CreateTempByData(prepared.text, kHandoffMode, prepared.ids.uid, prepared.ids.gid, kHandoffPrefix);
    if (file.error) {
        if (!file.name.empty()) removeHandoff(file.name, s.mono);
        CheckError(file.error, true, 4, s.mono, "Failed to create temporary file.");
    }
    Result<std::string> executable = lookPath(inv.program);
    if (executable) executable = absolutePath(*executable);
    if (!executable) {
        removeHandoff(file.name, s.mono);
        CheckError(executable.status(), true, 4, s.mono, "Failed to fetch velquarto exectable path.");
    }
    Result<pid_t> child = startProcess(*executable, daemonArguments(*executable, file.name, s.mono, s.showPid),
                                       buildProcAttr(prepared.ids.uid, prepared.ids.gid), prepared.listeners);
    if (!child) {
        removeHandoff(file.name, s.mono);
        CheckError(child.status(), true, 4, s.mono, "Failed to start daemon process.");
    }
}

// The hand-off file goes as soon as it has been read, also when it could not be used.
LoadedConfig readDaemonConfig(const Invocation& inv) {
    const Settings& s = inv.settings;
    LoadedConfig loaded = readConfig(s.config, inv.program, s.mono, [&] { removeHandoff(s.config, s.mono); });
    if (s.config.empty()) OutputError(true, 1, s.mono, "The %s option is required.", {"--config"});
    // Credentials and ids came with the hand-off: nothing is loaded or changed here.
    return loaded;
}

}  // namespace

void runEntry(const Invocation& inv) {
    const Settings& s = inv.settings;
    if (!s.daemon) showVersion(s.mono);
    writeOut("\n");
    if (s.version) {
    } else if (s.help) {
        showUsage(inv.program);
    } else if (s.showcfg) {
        stepOrAbort(kConfigStatus, s.mono,
                    [&] { showConfig(readConfig(s.config, inv.program, s.mono).path, s.mono, s.passphrase); });
    } else if (s.daemon) {
        LoadedConfig loaded = stepOrAbort(kConfigStatus, s.mono, [&] { return readDaemonConfig(inv); });
        stepOrAbort(kLaunchStatus, s.mono, [&] { runDaemon(loaded.config, s.mono, s.showPid); });
    } else {
        LoadedConfig loaded =
            stepOrAbort(kConfigStatus, s.mono, [&] { return readConfig(s.config, inv.program, s.mono); });
        stepOrAbort(kCredentialStatus, s.mono, [&] { loadFiles(loaded.config, loaded.path, s.mono); });
        Prepared prepared = stepOrAbort(
            kLaunchStatus, s.mono, [&] { return prepareLaunch(loaded.config, loaded.path, s.mono, s.foreground); });
        if (s.foreground)
            stepOrAbort(kLaunchStatus, s.mono, [&] { runDaemon(loaded.config, s.mono, s.showPid); });
        else
            stepOrAbort(kLaunchStatus, s.mono, [&] { handOff(inv, prepared); });
    }
    finish(0);
}

}  // namespace vq
