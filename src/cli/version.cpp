// Version text, the revision keywords, the build number and the banner.
#include "cli/version.hpp"

#include "base/format.hpp"
#include "base/text.hpp"
#include "cli/console.hpp"

namespace vq::cli {
namespace {
// Holds one build number for the process, the largest that GetBuild has met, so the order of its
// calls does not matter. Calls made after versionBanner has built its text do not show in it.
int gBuild = 0;
}

int AtoiDef(std::string_view s) { return parseInt32(s).value_or(0); }

void GetBuild(std::string_view keyword) {
    size_t colon = keyword.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view rest = keyword.substr(colon + 1);
    // For "$Rev: 6137 $" the rest is " 6137 $"; dropping the '$' and trimming the spaces leaves
    // 6137.
    if (!rest.empty()) rest.remove_suffix(1);
    int v = AtoiDef(trimChars(rest, " "));
    if (v > gBuild) gBuild = v;
}

int buildNumber() { return gBuild; }

std::string versionBanner(bool mono) {
    if (mono) return Format("\nVelquarto (version %s, build %d)\n", {kVersionText, gBuild});
    return Format("\n\x1b[38;5;13;1mVelquarto \x1b[0m(version \x1b[38;5;27m%s\x1b[0m, build \x1b[38;5;33m%d\x1b[0m)\n",
                  {kVersionText, gBuild});
}

void showVersion(bool mono) { writeOut(versionBanner(mono)); }

}  // namespace vq::cli
