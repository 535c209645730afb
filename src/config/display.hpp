// The configuration display's text: the located file read again into the file form, absent lists
// filled, pass phrases masked, and the indented JSON that the display renders below the file's name.
#pragma once

#include <string>
#include <string_view>

#include "base/report.hpp"
#include "model/records.hpp"

namespace vq::config {

// The two parts of the display before rendering.
struct DisplayText {
    std::string path;  // the file shown, as located
    std::string json;  // four spaces per level, no line prefix
};

// Gives every tunnel side without certs or ca an empty list, so that they show as [] and not null.
void fillAbsentLists(model::FileConfig& c);
// True when a certs entry of either side of any tunnel has a pass phrase that is not blank.
bool hasPassphrase(const model::FileConfig& c);
// Replaces every pass phrase that is not blank by one '*' per byte; blank ones stay as they are.
void maskPassphrases(model::FileConfig& c);

// Reads the located file again and prepares the display; pass phrases are shown only with
// showPassphrases, which needs the real user id 0 when one is set. Every failure aborts with status 3.
Outcome<DisplayText> prepareDisplay(std::string_view locatedPath, bool showPassphrases);

}  // namespace vq::config
