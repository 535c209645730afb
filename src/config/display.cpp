// The configuration display's text, prepared from the file form so that nothing credential loading
// adds (PEM text, resolved paths, prompted pass phrases) is shown.
#include "config/display.hpp"

#include <unistd.h>

#include "base/text.hpp"
#include "config/preprocess.hpp"
#include "sys/files.hpp"

namespace vq::config {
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

}  // namespace

void fillAbsentLists(model::FileConfig& c) {
    if (!c.Tunnels) return;
    for (model::FileTunnel& t : *c.Tunnels) {
        if (!t.Listen.Certs) t.Listen.Certs.emplace();
        if (!t.Listen.CACerts) t.Listen.CACerts.emplace();
        if (!t.Connect.Certs) t.Connect.Certs.emplace();
        if (!t.Connect.CACerts) t.Connect.CACerts.emplace();
    }
}

bool hasPassphrase(const model::FileConfig& c) {
    bool found = false;
    forEachPair(c, [&](const model::FileCertKeyPair& p) { found = found || !blank(p.Passphrase); });
    return found;
}

void maskPassphrases(model::FileConfig& c) {
    forEachPair(c, [](model::FileCertKeyPair& p) {
        if (!blank(p.Passphrase)) p.Passphrase.assign(p.Passphrase.size(), '*');
    });
}

Outcome<DisplayText> prepareDisplay(std::string_view locatedPath, bool showPassphrases) {
    constexpr int kStatus = 3;
    Outcome<DisplayText> out;
    const std::string path(locatedPath);
    Result<std::string> content = sys::readWholeFile(path);
    if (!content) {
        out.fail(kStatus, "Failed to read configuration file: %s.", {path}, content.error());
        return out;
    }
    Result<std::string> json = PreprocessJson(*content, path);
    if (!json) {
        out.fail(kStatus, "Failed to preprocess configuration file: %s.", {path}, json.error());
        return out;
    }
    model::FileConfig config;
    if (Status err = decodeJson(*json, config)) {
        out.fail(kStatus, "Failed to parse configuration file: %s.", {path}, err);
        return out;
    }

    fillAbsentLists(config);
    if (!showPassphrases) {
        maskPassphrases(config);
    } else if (hasPassphrase(config) && ::getuid() != 0) {
        out.fail(kStatus, "Displaying pass phrases requires running as root.");
        return out;
    }
    out.value = {path, config.String()};
    return out;
}

}  // namespace vq::config
