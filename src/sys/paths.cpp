// Paths: lexical cleaning and joining, absolute paths, executable lookup, home and executable directories.
#include "sys/paths.hpp"

#include <vector>

#include "base/text.hpp"

namespace vq {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path[0] == '/';
    std::vector<std::string_view> kept;
    for (std::string_view element : split(path, "/")) {
        if (element.empty() || element == ".") continue;
        if (element != "..") {
            kept.push_back(element);
        } else if (!kept.empty() && kept.back() != "..") {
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
    return cleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

}  // namespace vq
