// The entry and its run modes.
#include "cli/modes.hpp"

#include "base/console.hpp"
#include "cli/version.hpp"
#include "config/locate.hpp"
#include "tunnel/supervisor.hpp"

namespace vq {
namespace {

// Modes whose bodies are not built yet end here with a clear message.
[[noreturn]] void notAvailable(const Settings& s, std::string_view mode) {
    abortWith(1, s.mono, "The %s mode is not available yet.", {mode});
}

}  // namespace

void runEntry(const Invocation& inv) {
    const Settings& s = inv.settings;
    if (!s.daemon) showVersion(s.mono);
    writeOut("\n");
    if (s.version) {
    } else if (s.help) {
        notAvailable(s, "usage");
    } else if (s.showcfg) {
        readConfig(s.config, inv.program, s.mono);
        notAvailable(s, "display");
    } else if (s.daemon) {
        readConfig(s.config, inv.program, s.mono);
        notAvailable(s, "daemon");
    } else if (s.foreground) {
        LoadedConfig loaded = readConfig(s.config, inv.program, s.mono);
        // Credential loading and the launcher's preparation steps come here, before the tunnels run.
        runDaemon(loaded.config, s.mono, s.showPid);
    } else {
        readConfig(s.config, inv.program, s.mono);
        notAvailable(s, "launcher");
    }
    finish(0);
}

}  // namespace vq
