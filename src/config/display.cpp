// The configuration display's text, prepared from the file form so that nothing credential loading
// adds (PEM text, resolved paths, prompted pass phrases) is shown.
#include "config/display.hpp"

#include <unistd.h>

#include "base/console.hpp"
#include "base/text.hpp"
#include "config/preprocess.hpp"
#include "sys/files.hpp"

namespace vq {
namespace {

// Calls f for every certificate-and-key entry of both sides of every tunnel, the backend side
// whether or not it dials over TLS.
template <class C, class F>
void forEachPair(C& c, F f) {
    if (!c.Tunnels) return;
    for (auto& t : *c.Tunnels) {
        for (auto* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
            if (!*certs) continue;
            for (auto& pair : **certs) f(pair);
        }
    }
}

bool blank(std::string_view passphrase) { return trimSpace(passphrase).empty(); }

std::string header(std::string_view path, bool mono) {
    if (mono) return "Configuration file: " + std::string(path) + "\n";
    return "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + std::string(path) + "\x1b[0m\n";
}

}  // namespace

void fillAbsentLists(FileConfig& c) {
    if (!c.Tunnels) return;
    for (FileTunnel& t : *c.Tunnels) {
        if (!t.Listen.Certs) t.Listen.Certs.emplace();
        if (!t.Listen.CACerts) t.Listen.CACerts.emplace();
        if (!t.Connect.Certs) t.Connect.Certs.emplace();
        if (!t.Connect.CACerts) t.Connect.CACerts.emplace();
    }
}

bool hasPassphrase(const FileConfig& c) {
    bool found = false;
    forEachPair(c, [&](const FileCertKeyPair& p) { found = found || !blank(p.Passphrase); });
    return found;
}

void maskPassphrases(FileConfig& c) {
    forEachPair(c, [](FileCertKeyPair& p) {
        if (!blank(p.Passphrase)) p.Passphrase.assign(p.Passphrase.size(), '*');
    });
}

DisplayText prepareDisplay(std::string_view locatedPath, bool mono, bool showPassphrases) {
    const std::string path(locatedPath);
    Result<std::string> content = readWholeFile(path);
    CheckError(content.status(), true, 3, mono, "Failed to read configuration file: %s.", {path});
    Result<std::string> json = PreprocessJson(*content, path);
    CheckError(json.status(), true, 3, mono, "Failed to preprocess configuration file: %s.", {path});
    FileConfig config;
    CheckError(decodeJson(*json, config), true, 3, mono, "Failed to parse configuration file: %s.", {path});

    fillAbsentLists(config);
    if (!showPassphrases) {
        maskPassphrases(config);
    } else if (hasPassphrase(config) && ::getuid() != 0) {
        OutputError(true, 3, mono, "Displaying pass phrases requires running as root.");
    }
    return {header(path, mono), config.String()};
}

}  // namespace vq
