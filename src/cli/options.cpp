// Command-line options: the option table, the parser with its messages and statuses, the mode check.
#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/format.hpp"

namespace vq::cli {
namespace {

// Turns the argument list into a Settings record, or into the text and status the process ends
// with. parseOptions looks each name up in kOptions through findOption and stores a boolean
// through the member pointer in the table row; the row whose pointer is null goes to config
// instead. optionListing renders the same table, so a new boolean row is parsed and listed without
// further code. parseOptions does not call modesConflict, so a caller has to ask that question
// about the settings itself.
struct Option {
    std::string_view name;
    std::string_view help;
    bool Settings::*flag;  // null for the one text option, config
};

// Registered in this order; listed sorted by name.
const std::array<Option, 9> kOptions{{
    {"foreground", "Running in the foreground, don't create fork process.", &Settings::foreground},
    {"daemon", "Create fork process with configured user and group (internal used).", &Settings::daemon},
    {"show-pid", "Show process ID.", &Settings::showPid},
    {"showcfg", "Show current configuration.", &Settings::showcfg},
    {"passphrase", "Whether to display pass phrase when displaying configuration.", &Settings::passphrase},
    {"help", "Display the usage.", &Settings::help},
    {"version", "Display version information.", &Settings::version},
    {"mono", "Disable to colorize the output.", &Settings::mono},
    {"config", "Specify a configuration file.", nullptr},
}};

// Matches whole names, case included; the pointer refers to the static table and stays valid.
const Option* findOption(std::string_view name) {
    for (const Option& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// Other spellings, such as "yes", "tRUE" or an empty value, give nullopt, which parseOptions turns
// into status 2.
std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
    return std::nullopt;
}

}  // namespace

std::string optionListing(std::string_view program) {
    std::string out = Format("Usage of %s:\n", {program});
    std::array<const Option*, kOptions.size()> sorted;
    std::transform(kOptions.begin(), kOptions.end(), sorted.begin(), [](const Option& o) { return &o; });
    // Byte order puts show-pid before showcfg, because '-' sorts below 'c'.
    std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
    for (const Option* o : sorted) {
        out += "  -";
        out += o->name;
        if (!o->flag) out += " string";
        out += "\n    \t";
        out += o->help;
        out += '\n';
    }
    return out;
}

ParseOutcome parseOptions(std::string_view program, const std::vector<std::string>& args) {
    ParseOutcome r;
    auto fail = [&](std::string line) {
        r.stop = true;
        r.status = 2;
        r.output = std::move(line) + "\n" + optionListing(program);
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view s = args[i];
        // The first argument that is no option, a lone "-" included, ends the parsing.
        if (s.size() < 2 || s[0] != '-') break;
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) break;  // "--" ends the options
        }
        std::string_view name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(Format("bad flag syntax: %s", {s}));
        std::optional<std::string_view> value;
        // Only the first '=' splits: "--config=a=b" gives the name config and the value "a=b".
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option* opt = findOption(name);
        if (!opt) {
            // The table has no h, so -h is caught here and ends with the listing alone and status
            // 0.
            if (name == "h") {
                r.stop = true;
                r.status = 0;
                r.output = optionListing(program);
                return r;
            }
            return fail(Format("flag provided but not defined: -%s", {name}));
        }
        if (opt->flag) {
            bool on = true;
            // A boolean takes a value only after '='; in "--mono false" mono turns on and "false"
            // then ends the parsing.
            if (value) {
                auto b = parseBool(*value);
                if (!b) return fail(Format("invalid boolean value %q for -%s: %v", {*value, name, "parse error"}));
                on = *b;
            }
            r.settings.*(opt->flag) = on;
            continue;
        }
        if (!value) {
            if (i + 1 == args.size()) return fail(Format("flag needs an argument: -%s", {name}));
            // The next argument is taken whatever it looks like, even with a leading dash, and the
            // loop skips it.
            value = args[++i];
        }
        r.settings.config = std::string(*value);
    }
    return r;
}

bool modesConflict(const Settings& s) {
    return int(s.foreground) + int(s.daemon) + int(s.showcfg) + int(s.help) + int(s.version) > 1;
}

}  // namespace vq::cli
