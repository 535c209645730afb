// The configuration file reader and preprocessor.
#include "config/preprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"

namespace vq::config {
namespace {

// Deep enough for any sensible layout; a chain of links or differently spelt paths cannot recurse for ever.
constexpr size_t kMaxIncludeDepth = 64;

constexpr std::string_view kRightTrim = " \t\r\n";
constexpr std::string_view kMark = " \\";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A previous text ending in true, false or null may stand before a comma or a closing bracket.
bool endsInLiteral(std::string_view p) {
    if (p.size() < 5) return false;
    std::string tail4 = toLower(p.substr(p.size() - 4));
    return toLower(p.substr(p.size() - 5)) == "false" || tail4 == "true" || tail4 == "null";
}

}  // namespace

Status checkJsonError(std::string_view previous, std::string_view current, std::string_view fileName, int line) {
    std::string_view cur = trimSpace(current);
    if (cur.empty()) return {};
    std::string_view p = trimSpace(previous);
    char last = p.empty() ? '\0' : p.back();
    auto lastIn = [&](std::string_view set) { return !p.empty() && set.find(last) != std::string_view::npos; };
    bool ok = true;
    std::string_view message;
    switch (cur[0]) {
        case '{':
        case '[':
            ok = p.empty() || lastIn(",:[");
            message = "Invalid left delimiter ({[) in line %d of file %s";
            break;
        case '}':
        case ']':
            ok = p.empty() || isDigit(last) || lastIn("\"[]{}") || endsInLiteral(p);
            message = "Invalid right delimiter (}]) in line %d of file %s";
            break;
        case '"':
            ok = p.empty() || lastIn(",:[{");
            message = "Invalid quotatine mark (\") in line %d of file %s";
            break;
        case ',':
            ok = p.empty() || isDigit(last) || lastIn("\"]}") || endsInLiteral(p);
            message = "Invalid comma (,) in line %d of file %s";
            break;
        case ':':
            ok = last == '"';
            message = "Invalid colon (:) in line %d of file %s";
            break;
        default:
            break;
    }
    if (ok) return {};
    return Error(Format(message, {line, fileName}));
}

namespace {

// The output of one file. The delimiter check trims it; its leading white space is measured once
// rather than for every line, so a long run of white space at its start cannot make the work grow
// with the square of the file's size.
struct Output {
    std::string text;
    size_t lead = 0;  // every byte before it is part of the leading white space

    Status check(std::string_view current, const std::string& fileName, int line) {
        if (trimSpace(current).empty()) return {};
        std::string_view previous = trimSpace(std::string_view(text).substr(lead));
        lead = static_cast<size_t>(previous.data() - text.data());
        return checkJsonError(previous, current, fileName, line);
    }
};

class Preprocessor {
public:
    explicit Preprocessor(const FileReader& read) : read_(read) {}

    Result<std::string> run(std::string_view text, const std::string& fileName) {
        reading_.push_back(sys::cleanPath(fileName));
        Output out;
        // Bytes dropped from each line that continues a value; never below 1 while a block is open.
        size_t column = 0;
        int number = 0;
        for (std::string_view line : split(text, "\n")) {
            ++number;
            std::string_view trimmed = trimSpace(line);
            std::string_view right = trimRightChars(line, kRightTrim);
            if (column == 0 && (startsWith(trimmed, "#") || startsWith(trimmed, "//"))) continue;
            if (column == 0 && startsWith(trimmed, "%")) {
                Result<std::string> included = include(trimmed.substr(1), fileName, number);
                if (!included) return included.error();
                out.text += *included;
                continue;
            }
            if (endsWith(trimmed, kMark)) {
                std::string_view joined = endsWith(right, kMark) ? right.substr(0, right.size() - 2) : right;
                std::string_view piece = joined;
                if (column == 0) {
                    column = valueColumn(joined);
                } else {
                    if (joined.size() < column) return shortLine(column, number, fileName);
                    piece = joined.substr(column);
                }
                if (Status err = out.check(piece, fileName, number)) return *err;
                out.text += piece;
            } else if (column == 0) {
                if (Status err = out.check(right, fileName, number)) return *err;
                out.text += right;
            } else {
                if (right.size() < column) return shortLine(column, number, fileName);
                out.text += right.substr(column);
                column = 0;
            }
        }
        reading_.pop_back();
        return std::move(out.text);
    }

private:
    // Where the continued value starts on the line that opens a block: after the third double quote
    // for a quoted key and value, else after the first one (one past the end when there is none).
    static size_t valueColumn(std::string_view opening) {
        std::vector<std::string_view> parts = split(opening, "\"", 4);
        if (parts.size() == 4 && (parts[3].empty() || !endsWith(parts[3], "\\")))
            return parts[0].size() + parts[1].size() + parts[2].size() + 3;
        return parts[0].size() + 1;
    }

    static Error shortLine(size_t column, int number, const std::string& fileName) {
        return Error(
            Format("Continuation line shorter than column %d in line %d of file %s", {column, number, fileName}));
    }

    Result<std::string> include(std::string_view rest, const std::string& fileName, int number) {
        std::string named(trimRightChars(rest, "/"));
        std::string path = startsWith(named, "/") ? named : sys::joinPath(sys::dirName(fileName), named);
        if (std::find(reading_.begin(), reading_.end(), sys::cleanPath(path)) != reading_.end())
            return Error(
                Format("Invalid include in line %d of file %s: %s is already being read", {number, fileName, path}));
        if (reading_.size() > kMaxIncludeDepth)
            return Error(Format("Invalid include in line %d of file %s: more than %d nested includes",
                                {number, fileName, kMaxIncludeDepth}));
        Result<std::string> content = read_(path);
        if (!content) return content.error();
        return run(*content, path);
    }

    const FileReader& read_;
    std::vector<std::string> reading_;  // the files being preprocessed, outermost first, cleaned
};

}  // namespace

Result<std::string> readConfigText(const std::string& path) {
    Result<sys::FileStatus> status = sys::statFile(path);
    if (!status) return status.error();
    if (status->directory) return Error(Format("%s isn't a file", {path}));
    return sys::readWholeFile(path);
}

Result<std::string> PreprocessJson(std::string_view text, std::string_view fileName, const FileReader& read) {
    return Preprocessor(read).run(text, std::string(fileName));
}

Status ReadConfigFile(model::Config& into, const std::string& path) {
    // A file near the size limit can still need more memory than there is: one more way for this
    // file to fail, reported like the others (and the daemon copy still removes its hand-off file).
    try {
        Result<std::string> text = readConfigText(path);
        if (!text) return text.error();
        Result<std::string> json = PreprocessJson(*text, path);
        if (!json) return json.error();
        return decodeJson(*json, into);
    } catch (const std::bad_alloc&) {
        return Error(std::strerror(ENOMEM), ENOMEM);
    }
}

}  // namespace vq::config
