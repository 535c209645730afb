// The entry and its run modes.
#include "cli/modes.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/format.hpp"
#include "cli/console.hpp"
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
#include "sys/passphrase.hpp"
#include "sys/paths.hpp"
#include "sys/users.hpp"
#include "tunnel/supervisor.hpp"

namespace vq::cli {
namespace {

constexpr std::string_view kDeleteFailed = "Failed to delete temporary configuration file %s.";

// The statuses of the steps' own failures: configuration (reading, display), credential files, and
// the launcher preparation, hand-off and tunnel start.
constexpr int kConfigStatus = 3;
constexpr int kCredentialStatus = 2;
constexpr int kLaunchStatus = 4;

// How long a launcher with takeover waits for its copy to start: longer than the two sides of a
// handover may take, which answer within 10 s each.
constexpr std::chrono::seconds kStartBound{30};

std::string displayHeader(std::string_view path, bool mono) {
    if (mono) return "Configuration file: " + std::string(path) + "\n";
    return "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + std::string(path) + "\x1b[0m\n";
}

// The display is rendered only once every check has passed, so an abort leaves no partial output.
void showConfig(Console& console, const std::string& locatedPath, bool passphrase) {
    constexpr int kWidth = 120;
    config::DisplayText text = console.take(config::prepareDisplay(locatedPath, passphrase));
    writeOut(displayHeader(text.path, console.mono()));
    writeOut(console.mono() ? render::PlainJSON(text.json, kWidth) : render::ColorJSON(text.json, "", kWidth));
}

// The pass-phrase questions of credential loading, on the terminal that shows its messages.
sys::PasswordAnswer askOnTerminal(std::string_view prompt) { return sys::GetPassword(prompt, STDERR_FILENO); }

// What the launcher preparation resolved: the ids the daemon copy runs under, the listening sockets
// handed to it and the hand-off text.
struct Prepared {
    sys::UserIds ids;
    std::vector<int> passed;  // the descriptors the copy is given: listeners, the start signal
    std::string text;
    std::optional<daemon::StartSignal> started;
};

// Shared by the launcher and the foreground mode, which runs every step and its aborts without using
// the results. The listeners are opened here, after the ids are known and before the hand-off text
// records them: the one point where the launcher's privileges serve the copy.
Prepared prepareLaunch(model::Config& config, const std::string& locatedPath, const Console& console, bool foreground) {
    if (config.User.empty()) {
        Result<std::string> name = sys::currentUserName();
        console.CheckError(name.status(), true, 4, "Failed to get current user.");
        config.User = *name;
    }
    Result<sys::UserIds> ids = sys::GetUserIds(config.User, config.Group);
    console.CheckError(ids.status(), true, 4, "Failed to get user %s information.", {config.User});
    std::vector<int> passed = daemon::assignListeners(config, !foreground && daemon::opensListenersForCopy(ids->uid));
    config.Control.clear();
    if (config.Takeover) {
        // Without its directory the copy serves no control socket: it runs, but cannot be taken over.
        uint32_t uid = foreground ? ::geteuid() : ids->uid, gid = foreground ? ::getegid() : ids->gid;
        Result<std::string> control = daemon::controlPath(locatedPath, uid);
        Status failed = control ? daemon::prepareControlDirectory(*control, uid, gid) : control.status();
        if (!console.CheckError(failed, false, -1, "Failed to prepare the control socket for takeover."))
            config.Control = *control;
    }
    // Without the pipe the launcher returns at once, as without takeover.
    std::optional<daemon::StartSignal> started;
    config.Ready = 0;
    if (!config.Control.empty() && !foreground) {
        if (Result<daemon::StartSignal> signal = daemon::openStartSignal()) {
            started = *signal;
            config.Ready = signal->write;
            passed.push_back(signal->write);
        }
    }
    Result<std::string> text = daemon::encodeHandoff(config);
    console.CheckError(text.status(), true, 4, "Failed to convert configuration.");
    return {*ids, std::move(passed), *text, started};
}

void removeHandoff(const std::string& path, const Console& console) {
    console.CheckError(daemon::DeleteTempFiles(path), false, -1, kDeleteFailed, {path});
}

// The switches the daemon copy shares with the launcher, when they are on.
std::vector<std::string> sharedSwitches(const Settings& s) {
    std::vector<std::string> switches;
    if (s.mono) switches.push_back("--mono");
    if (s.showPid) switches.push_back("--show-pid");
    return switches;
}

// Writes the hand-off file and starts the daemon copy under the resolved ids; any failure removes
// the file again before it aborts. The copy is never waited for, but with takeover its start is.
void handOff(const Invocation& inv, const Console& console, const Prepared& prepared) {
    daemon::TempFile file = daemon::CreateTempByData(prepared.text, daemon::kHandoffMode, prepared.ids.uid,
                                                     prepared.ids.gid, daemon::kHandoffPrefix);
    if (file.error) {
        if (!file.name.empty()) removeHandoff(file.name, console);
        console.CheckError(file.error, true, 4, "Failed to create temporary file.");
    }
    Result<std::string> executable = sys::lookPath(inv.program);
    if (executable) executable = sys::absolutePath(*executable);
    if (!executable) {
        removeHandoff(file.name, console);
        console.CheckError(executable.status(), true, 4, "Failed to fetch velquarto exectable path.");
    }
    Result<pid_t> child =
        daemon::startProcess(*executable, daemon::daemonArguments(*executable, file.name, sharedSwitches(inv.settings)),
                             daemon::buildProcAttr(prepared.ids.uid, prepared.ids.gid), prepared.passed);
    if (!child) {
        removeHandoff(file.name, console);
        console.CheckError(child.status(), true, 4, "Failed to start daemon process.");
    }
    if (prepared.started) daemon::awaitStart(*prepared.started, kStartBound);
}

// The hand-off file goes as soon as it has been read, also when it could not be used.
config::LoadedConfig readDaemonConfig(const Invocation& inv, Console& console) {
    const Settings& s = inv.settings;
    config::LoadedConfig loaded =
        console.take(config::readConfig(s.config, inv.program, [&] { removeHandoff(s.config, console); }));
    if (s.config.empty()) console.OutputError(true, 1, "The %s option is required.", {"--config"});
    // Credentials and ids came with the hand-off: nothing is loaded or changed here.
    return loaded;
}

void showPidLine(bool mono) {
    const char* format =
        mono ? "\nVelquarto PID: %d\n" : "\n\x1b[38;5;27;1mVelquarto PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n";
    writeOut(Format(format, {static_cast<long>(::getpid())}));
}

// Runs the tunnels until a stop signal arrives; the entry then ends the process with status 0.
void runTunnels(const model::Config& config, Console& console, bool showPid) {
    if (showPid) showPidLine(console.mono());
    tunnel::runDaemon(config, console);
}

}  // namespace

void runEntry(const Invocation& inv) {
    const Settings& s = inv.settings;
    // This frame is never left (the process ends in it), so the console outlives every thread that
    // reports to it.
    Console console(s.mono);
    if (!s.daemon) showVersion(s.mono);
    writeOut("\n");
    if (s.version) {
    } else if (s.help) {
        showUsage(inv.program);
    } else if (s.showcfg) {
        stepOrAbort(kConfigStatus, console, [&] {
            showConfig(console, console.take(config::readConfig(s.config, inv.program)).path, s.passphrase);
        });
    } else if (s.daemon) {
        config::LoadedConfig loaded =
            stepOrAbort(kConfigStatus, console, [&] { return readDaemonConfig(inv, console); });
        stepOrAbort(kLaunchStatus, console, [&] { runTunnels(loaded.config, console, s.showPid); });
    } else {
        config::LoadedConfig loaded = stepOrAbort(
            kConfigStatus, console, [&] { return console.take(config::readConfig(s.config, inv.program)); });
        // An abort of the loading has ended the process through the console.
        stepOrAbort(kCredentialStatus, console,
                    [&] { (void)credentials::loadFiles(loaded.config, loaded.path, askOnTerminal, console); });
        Prepared prepared = stepOrAbort(
            kLaunchStatus, console, [&] { return prepareLaunch(loaded.config, loaded.path, console, s.foreground); });
        if (s.foreground)
            stepOrAbort(kLaunchStatus, console, [&] { runTunnels(loaded.config, console, s.showPid); });
        else
            stepOrAbort(kLaunchStatus, console, [&] { handOff(inv, console, prepared); });
    }
    finish(0);
}

}  // namespace vq::cli
