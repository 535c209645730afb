// Start-up in its fixed order, then the entry.
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/modes.hpp"
#include "cli/options.hpp"
#include "cli/version.hpp"
#include "tls/custom.hpp"

int main(int argc, char** argv) {
    using namespace vq;
    initCipherSuiteNames();
    GetBuild(kMainRevision);

    Invocation inv;
    if (argc > 0 && argv[0]) inv.program = argv[0];
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseOutcome parsed = parseOptions(inv.program, args);
    if (parsed.stop) {
        writeErr(parsed.output);
        exitNow(parsed.status);
    }
    inv.settings = parsed.settings;
    if (modesConflict(inv.settings)) Console(inv.settings.mono).OutputError(true, 1, kConflictMessage);

    for (std::string_view keyword : kOtherRevisions) GetBuild(keyword);
    runEntry(inv);
}
