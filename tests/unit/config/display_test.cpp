// The configuration display's text in process: the file form masked and filled, and each failure's abort.
#include "config/display.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/reports.hpp"

namespace vq::config {
namespace {

TEST(PrepareDisplay, MasksPassPhrasesAndAbortsOnEachFailure) {
    vqtest::TempDir root;
    // The pass phrase is two characters long and the masked display is expected to hold two
    // asterisks.
    const std::string secret = root.write(
        "secret.json",
        "{\"tunnels\": [{\"listen\": {\"certs\": [{\"cert\": \"c\", \"key\": \"k\", \"passphrase\": \"pw\"}]}}]}\n");
    const std::string broken = root.write("broken.json", "{\n{\n");
    // Well-formed JSON that passes the preprocessor and fails later, when the number meets a text
    // field.
    const std::string mistyped = root.write("mistyped.json", "{\"user\": 7}\n");
    // This path is not written, so opening it fails.
    const std::string missing = root.file("missing.json");
    // The expected reports depend on who runs the test: root gets the pass phrase, another user an
    // abort with status 3.
    const bool asRoot = ::getuid() == 0;

    struct Case {
        const char* name;
        std::string path;
        bool showPassphrases;
        std::vector<std::string> reports;
        std::string shown;  // a text the display holds when nothing aborted
    };
    const Case cases[] = {
        {"masked", secret, false, {}, "\"passphrase\": \"**\""},
        {"shown, only to root", secret, true,
         asRoot ? std::vector<std::string>{}
                : std::vector<std::string>{"abort 3: Displaying pass phrases requires running as root."},
         "\"passphrase\": \"pw\""},
        {"missing",
         missing,
         false,
         {"abort 3: Failed to read configuration file: " + missing + ". | open " + missing +
          ": No such file or directory"}},
        {"refused by the preprocessor",
         broken,
         false,
         {"abort 3: Failed to preprocess configuration file: " + broken +
          ". | Invalid left delimiter ({[) in line 2 of file " + broken}},
        {"a value of the wrong type",
         mistyped,
         false,
         {"abort 3: Failed to parse configuration file: " + mistyped +
          ". | cannot decode number 7 into field \"user\" (user) of type string"}},
    };
    // Reports are compared first, and for each row. The text is looked at when nothing aborted, so
    // the failing rows can leave `shown` empty.
    for (const Case& c : cases) {
        Outcome<DisplayText> out = prepareDisplay(c.path, c.showPassphrases);
        EXPECT_EQ(vqtest::describe(out), c.reports) << c.name;
        if (out.ok()) {
            EXPECT_EQ(out.value.path, c.path) << c.name;
            EXPECT_NE(out.value.json.find(c.shown), std::string::npos) << c.name << "\n" << out.value.json;
            // No input file names "ca", so finding it shows that the display fills in members the
            // file left out.
            EXPECT_NE(out.value.json.find("\"ca\": []"), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace vq::config
