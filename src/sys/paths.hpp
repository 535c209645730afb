// Paths: slash-separated lexical cleaning and joining, absolute paths, executable lookup, and the
// home and executable directories.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vq::sys {

// Lexical cleaning: repeated slashes collapse, "." elements go, ".." removes the element before it
// (and is dropped right after the root), leading ".." of a relative path stay, no trailing slash;
// the empty path cleans to ".".
std::string cleanPath(std::string_view path);
// dir + "/" + name, cleaned; an empty part is left out, so an empty dir gives the cleaned name (and
// two empty parts the empty text).
std::string joinPath(std::string_view dir, std::string_view name);
// Everything before the last "/", cleaned: "." without a slash, "/" for a path like "/x".
std::string dirName(std::string_view path);

// The path joined to the working directory when relative, cleaned.
Result<std::string> absolutePath(std::string_view path);

// Looks a program name up as a shell does: a name with a slash names the file itself, a bare name is
// searched in the directories of PATH (an empty entry stands for "."). The file must exist, must not
// be a directory and must have an execute bit. A match found through a relative directory of PATH
// is a failure: it depends on where the command happened to be started from.
Result<std::string> lookPath(std::string_view program);

// The directory of the running executable, from argument 0, found by lookPath.
Result<std::string> ExecDir(std::string_view argv0);
// HOME, else the user database through getent, else the shell's idea of home.
Result<std::string> HomeDir();

}  // namespace vq::sys
