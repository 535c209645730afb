// Paths: lexical cleaning and joining, absolute paths, executable lookup, home and executable directories.
#include "sys/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "sys/process.hpp"

namespace vq::sys {

// Paths are handled as text, and the file system is asked only where a lookup needs it. cleanPath
// is the base: joinPath and dirName send their results through it, and absolutePath and lookPath
// build on joinPath. ExecDir chains lookPath, absolutePath and dirName, stopping at the first
// error. HomeDir tries the environment, then helper commands run by runCapture, which itself comes
// back to lookPath to find them.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string_view> kept;
    for (std::string_view element : split(path, "/")) {
        if (element.empty() || element == ".") continue;
        if (element != "..") {
            kept.push_back(element);
        } else if (!kept.empty() && kept.back() != "..") {
            // A kept ".." is not removed by a later one, because the directory it leads to is
            // unknown: "a/../../b" gives "../b", while "/a/../../b" gives "/b".
            kept.pop_back();
        } else if (!rooted) {
            kept.push_back(element);
        }
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    // Only a relative path can end up empty here, as "a/.." does.
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return "";
    if (dir.empty()) return cleanPath(name);
    if (name.empty()) return cleanPath(dir);
    return cleanPath(std::string(dir) + "/" + std::string(name));
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    // The slash stays in the piece that is cleaned, so "/x" gives "/"; without it the piece would
    // be empty and clean to ".".
    return cleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

namespace {

// The file exists, is no directory and has an execute bit; else the errno that says why not.
int executableProblem(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // One execute bit of owner, group or others is enough, so a file that passes may still refuse
    // to start for this user.
    return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

Error lookupError(std::string_view program, std::string_view reason, int code) {
    return Error(Format("exec: %q: %s", {program, reason}), code);
}

// The characters that end a line of command output, as they are stripped from both ends.
constexpr std::string_view kOutputTrim = "\n\r\t ";

}  // namespace

Result<std::string> absolutePath(std::string_view path) {
    if (startsWith(path, "/")) return cleanPath(path);
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return systemError("getwd", errno);
        buf.resize(buf.size() * 2);
    }
    return joinPath(buf.data(), path);
}

Result<std::string> lookPath(std::string_view program) {
    std::string name(program);
    if (name.find('/') != std::string::npos) {
        if (int code = executableProblem(name)) return lookupError(program, std::strerror(code), code);
        return name;
    }
    const char* path = std::getenv("PATH");
    for (std::string_view dir : split(path ? path : "", ":")) {
        std::string candidate = joinPath(dir.empty() ? "." : dir, name);
        if (executableProblem(candidate) != 0) continue;
        if (!startsWith(candidate, "/"))
            return lookupError(program, "cannot run executable found relative to current directory", EPERM);
        return candidate;
    }
    return lookupError(program, "executable file not found in $PATH", ENOENT);
}

Result<std::string> ExecDir(std::string_view argv0) {
    if (argv0.empty()) return Error("the argument list holds no program name");
    Result<std::string> found = lookPath(argv0);
    if (!found) return found.error();
    Result<std::string> absolute = absolutePath(*found);
    if (!absolute) return absolute.error();
    return dirName(*absolute);
}

Result<std::string> HomeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);

    Captured entry = runCapture("getent", {"passwd", std::to_string(::getuid())});
    // Only a missing getent or an empty line leads on to the shell; another failure, such as a
    // nonzero exit status, ends the lookup.
    if (!entry.notFound) {
        if (entry.error) return *entry.error;
        std::string_view line = trimChars(entry.output, kOutputTrim);
        if (!line.empty()) {
            // The home directory is the sixth field of a passwd entry:
            // "user:x:1000:1000::/home/user:/bin/sh" gives "/home/user".
            std::vector<std::string_view> fields = split(line, ":", 7);
            if (fields.size() > 5) return std::string(fields[5]);
        }
    }

    Captured shell = runCapture("sh", {"-c", "cd && pwd"});
    if (shell.error) return *shell.error;
    std::string_view dir = trimChars(shell.output, kOutputTrim);
    if (dir.empty()) return Error("Blank output when reading home directory.");
    return std::string(dir);
}

}  // namespace vq::sys
