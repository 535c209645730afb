// The configuration file reader and its preprocessor: comment, include and continuation lines, and
// the check of each line's first delimiter, whose messages name the line and the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/records.hpp"

namespace vq::config {

// How the preprocessor gets at the content of a file that an include line names.
using FileReader = std::function<Result<std::string>(const std::string& path)>;

// The file's status, following links (a directory fails with "<path> isn't a file"), then its whole
// content. System failures keep their errno.
Result<std::string> readConfigText(const std::string& path);

// Turns a configuration file's text into one line of JSON. fileName resolves relative include paths
// and names the file in messages. Includes are read through `read`, nested at most 64 deep and never
// back into a file that is still being read.
Result<std::string> PreprocessJson(std::string_view text, std::string_view fileName,
                                   const FileReader& read = readConfigText);

// Checks the first character of `current` against the end of `previous` (the output so far); the
// error names the line number and the file.
Status checkJsonError(std::string_view previous, std::string_view current, std::string_view fileName, int line);

// Reads, preprocesses and decodes the file into the record, which changes only when all the reading
// and preprocessing succeeded.
Status ReadConfigFile(model::Config& into, const std::string& path);

}  // namespace vq::config
