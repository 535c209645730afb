// The entry and its run modes.
#include "cli/modes.hpp"

#include "base/console.hpp"
#include "cli/version.hpp"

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
        notAvailable(s, "display");
    } else if (s.daemon) {
        notAvailable(s, "daemon");
    } else if (s.foreground) {
        notAvailable(s, "foreground");
    } else {
        notAvailable(s, "launcher");
    }
    finish(0);
}

}  // namespace vq
