// Version text, the revision keywords of the program's parts, the build number and the banner.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vq::cli {

inline constexpr std::string_view kVersionText = "1.1";

// Revision keywords in the order start-up records them: main first, then the others.
inline constexpr std::string_view kMainRevision = "$Rev: 6137 $";
inline constexpr std::array<std::string_view, 5> kOtherRevisions{
    "$Rev: 5502 $",  // config
    "$Rev: 5502 $",  // common
    "$Rev: 5389 $",  // usage
    "$Rev: 5347 $",  // procattr
    "$Rev: 5546 $",  // password
};

// Decimal text to an integer: an optional sign and digits fitting 32 signed bits, else 0.
int AtoiDef(std::string_view s);

// Raises the build number to the keyword's number when that is larger.
void GetBuild(std::string_view keyword);
int buildNumber();

std::string versionBanner(bool mono);
void showVersion(bool mono);

}  // namespace vq::cli
