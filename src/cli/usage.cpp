// The usage screen of --help, built from fixed texts and the executable's directory.
#include "cli/usage.hpp"

#include "cli/console.hpp"
#include "sys/paths.hpp"

namespace vq::cli {
namespace {

// Builds the help screen by plain concatenation and writes it to standard output. usageScreen
// prepares the fragments that several sections share, then appends four sections, each with a
// synopsis, a summary and one paragraph per option. The colour sequences are part of the texts,
// and no parameter turns them off. showUsage supplies the directory lookup, whose outcome changes
// only the wording inside defaultLocations.
constexpr std::string_view kProgram = "\x1b[0;34;1mvelquarto\x1b[0m";

// Reads as --config=<CONFIG_FILE>; each coloured piece resets itself, so the angle brackets stay
// in the default colour.
std::string configValue() { return option("--config") + "\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>"; }

// The default locations in listing order; the directory is taken as it is, never as a format.
std::string defaultLocations(const Result<std::string>& execDir) {
    std::string text = "     Specify a configuration file. By default, it uses the following files in order:\n";
    if (execDir) {
        text += "      - \x1b[38;5;27m" + *execDir + "/velquarto.json\x1b[0m\n";
        text += "        (directory where the command is located)\n";
    } else {
        text += "      - \x1b[38;5;27mvelquarto.json\x1b[0m in the directory where the command is located\n";
    }
    text += "      - \x1b[38;5;27m~/velquarto.json\x1b[0m\n";
    // The second newline is the blank line that closes the whole --config paragraph, so callers
    // add none after it.
    text += "      - \x1b[38;5;27m/etc/velquarto/config.json\x1b[0m\n\n";
    return text;
}

// Indents by three spaces, while the descriptions below carry five of their own.
std::string optionLine(std::string_view text) { return "   " + std::string(text) + "\n"; }

}  // namespace

// The closing sequence resets every attribute, not just the colour, so bold opened before a call
// does not continue after it.
std::string option(std::string_view name) { return "\x1b[31m" + std::string(name) + "\x1b[0m"; }

std::string usageScreen(const Result<std::string>& execDir) {
    const std::string program(kProgram);
    const std::string config = configValue();
    const std::string mono = option("--mono");
    // Built once and used in sections 1 and 2, so both show the same result of the lookup.
    const std::string locations = defaultLocations(execDir);
    const std::string monoParagraph = optionLine(mono) + "     Disable to colorize the output.\n\n";

    std::string s = "\x1b[1mUsage:\x1b[0m\n\n";
    // The bold opened here covers only the number: the program text starts with its own reset and
    // bold, and ends with another reset.
    s += "\x1b[1m1. " + program + " " + config + " [" + mono + "] [" + option("--foreground") + "] [" +
         option("--show-pid") + "] [" + option("--daemon") + "]\n\n";
    s += "   Run as daemon service.\n\n";
    s += optionLine(config) + locations;
    s += optionLine(option("--foreground")) + "     Running in the foreground, don't create fork process.\n\n";
    s += optionLine(option("--show-pid")) + "     Display process ID.\n\n";
    s += monoParagraph;
    s +=
        optionLine(option("--daemon")) + "     Create fork process with configured user and group (internal used).\n\n";

    s += "\x1b[1m2. " + program + " " + option("--showcfg") + " [" + config + "] [" + option("--passphrase") + "] [" +
         mono + "]\n\n";
    s += "   Display current configuration.\n\n";
    s += optionLine(option("--showcfg")) + "     Show current configuration.\n\n";
    s += optionLine(config) + locations;
    s += optionLine(option("--passphrase")) + "     Whether to display pass phrase when displaying configuration.\n\n";
    s += monoParagraph;

    s += "\x1b[1m3. " + program + " " + option("--help") + "\n\n";
    s += "   Display usage.\n\n";
    s += optionLine(option("--help")) + "     Display the usage.\n\n";

    s += "\x1b[1m4. " + program + " " + option("--version") + " [" + mono + "]\n\n";
    s += "   Display version information.\n\n";
    s += optionLine(option("--version")) + "      Display version information.\n\n";
    s += monoParagraph;
    return s;
}

// A failed lookup is not reported: the screen words the location without the directory instead.
void showUsage(std::string_view argv0) { writeOut(usageScreen(sys::ExecDir(argv0))); }

}  // namespace vq::cli
