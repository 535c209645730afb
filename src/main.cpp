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
    vq::tls::initCipherSuiteNames();
    vq::cli::GetBuild(vq::cli::kMainRevision);

    vq::cli::Invocation inv;
    if (argc > 0 && argv[0]) inv.program = argv[0];
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    vq::cli::ParseOutcome parsed = vq::cli::parseOptions(inv.program, args);
    if (parsed.stop) {
        vq::cli::writeErr(parsed.output);
        vq::cli::exitNow(parsed.status);
    }
    inv.settings = parsed.settings;
    if (modesConflict(inv.settings))
        vq::cli::Console(inv.settings.mono).OutputError(true, 1, vq::cli::kConflictMessage);

    for (std::string_view keyword : vq::cli::kOtherRevisions) vq::cli::GetBuild(keyword);
    runEntry(inv);
}
