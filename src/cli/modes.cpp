// The entry and its run modes.
#include "cli/modes.hpp"

#include "base/console.hpp"
#include "cli/usage.hpp"
#include "cli/version.hpp"
#include "config/display.hpp"
#include "config/locate.hpp"
#include "render/json_display.hpp"

namespace vq {
namespace {

// Modes whose bodies are not built yet end here with a clear message.
[[noreturn]] void notAvailable(const Settings& s, std::string_view mode) {
    abortWith(1, s.mono, "The %s mode is not available yet.", {mode});
}

// The display is rendered only once every check has passed, so an abort leaves no partial output.
void showConfig(const std::string& locatedPath, bool mono, bool passphrase) {
    constexpr int kWidth = 120;
    DisplayText text = prepareDisplay(locatedPath, mono, passphrase);
    writeOut(text.header);
    writeOut(mono ? PlainJSON(text.json, kWidth) : ColorJSON(text.json, "", kWidth));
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
        showConfig(readConfig(s.config, inv.program, s.mono).path, s.mono, s.passphrase);
    } else if (s.daemon) {
        readConfig(s.config, inv.program, s.mono);
        notAvailable(s, "daemon");
    } else if (s.foreground) {
        readConfig(s.config, inv.program, s.mono);
        notAvailable(s, "foreground");
    } else {
        readConfig(s.config, inv.program, s.mono);
        notAvailable(s, "launcher");
    }
    finish(0);
}

}  // namespace vq
