// The console: the message lines in both forms, the one write of each, and the ends of the process.
#include "cli/console.hpp"

#include <unistd.h>

#include "base/text.hpp"
#include "base/write.hpp"

namespace vq::cli {
namespace {

constexpr char kEsc = '\x1b';

struct Kind {
    const char* prefix;
    const char* prefixColour;
    const char* textColour;
};

Kind kindOf(bool exit, int level) {
    if (level == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
    if (!exit) return {"WARNING: ", "38;5;166", "38;5;208"};
    return {"ABORTED: ", "38;5;124", "38;5;9"};
}

}  // namespace

std::string messageLine(bool exit, int level, bool mono, std::string_view format, std::span<const FormatArg> args,
                        const Status& err) {
    Kind kind = kindOf(exit, level);
    std::string line;
    if (mono) {
        line = kind.prefix;
        line += Format(format, args);
        if (err) {
            line += "\n         Error: ";
            line += err->text();
            line += '.';
        }
        line += '\n';
        return line;
    }
    std::string back = std::string("\x1b[") + kind.textColour + "m";
    std::string painted = replaceAll(format, "%s", "\x1b[38;5;32m%s" + back);
    painted = replaceAll(painted, "%d", "\x1b[38;5;36m%d" + back);
    painted = replaceAll(painted, "%v", "\x1b[38;5;2m%v" + back);
    std::string text = Format(painted, args);
    if (err) {
        text += "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m";
        text += err->text();
        text += "\x1b[38;5;196m.";
    }
    line += kEsc;
    line += '[';
    line += kind.prefixColour;
    line += ";1m";
    line += kind.prefix;
    line += kEsc;
    line += "[0;";
    line += kind.textColour;
    line += 'm';
    line += text;
    line += kEsc;
    line += "[0m\n";
    return line;
}

void Console::write(bool exit, int level, std::string_view format, std::span<const FormatArg> args,
                    const Status& err) const {
    writeErr(messageLine(exit, level, mono_, format, args, err));
}

void Console::show(bool exit, int level, std::string_view format, std::span<const FormatArg> args,
                   const Status& err) const {
    write(exit, level, format, args, err);
    if (exit) finish(level);
}

void Console::OutputError(bool exit, int level, std::string_view format, FormatArgs args) const {
    show(exit, level, format, std::span(args.begin(), args.size()), {});
}

bool Console::CheckError(const Status& err, bool exit, int level, std::string_view format, FormatArgs args) const {
    if (!err) return false;
    show(exit, level, format, std::span(args.begin(), args.size()), err);
    return true;
}

void Console::abortWith(int status, std::string_view format, FormatArgs args) const {
    write(true, status, format, std::span(args.begin(), args.size()), {});
    finish(status);
}

void Console::report(const Report& r) {
    switch (r.kind) {
        case Report::Kind::Success:
            show(false, 0, r.format, r.args, r.cause);
            break;
        case Report::Kind::Warning:
            show(false, -1, r.format, r.args, r.cause);
            break;
        case Report::Kind::Abort:
            show(true, r.status, r.format, r.args, r.cause);
            break;
    }
}

void finish(int status) {
    writeOut("\n");
    exitNow(status);
}

void exitNow(int status) { ::_exit(status); }

// Nothing is left to tell a failure to once the console itself fails.
void writeOut(std::string_view bytes) { (void)writeAll(1, bytes); }
void writeErr(std::string_view bytes) { (void)writeAll(2, bytes); }

}  // namespace vq::cli
