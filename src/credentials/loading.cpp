// Credential loading: resolves, reads and checks the credential files of each tunnel, one tunnel at a time.
#include "credentials/loading.hpp"

#include "base/text.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "tls/keypair.hpp"
#include "tls/pem.hpp"
#include "tls/pool.hpp"

namespace vq::credentials {
namespace {

constexpr int kMaxPrompts = 3;

// The parsed certificates only answer the question; the tunnels parse the text again themselves.
bool holdsCertificate(std::string_view pem) {
    std::vector<tls::X509Ptr> pool;
    return appendPemCertificates(pem, pool) > 0;
}

// The messages that differ between the listening (server) side and the backend (client) side.
struct SideTexts {
    std::string_view certRequired, certRead, keyRequired, keyRead, pairing;
};

constexpr SideTexts kServerTexts{
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideTexts kClientTexts{
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// Loads one tunnel; every problem is warned at once and remembered, so that one run shows them all.
class TunnelLoader {
public:
    TunnelLoader(const std::string& configDir, const AskPassphrase& ask, Reporter& reporter, int index,
                 std::string name)
        : dir_(configDir), ask_(ask), reporter_(reporter), index_(index), name_(std::move(name)) {}

    bool failed() const { return problem_; }

    // Client certificates can only be checked against CA files; CA text written straight into the
    // configuration does not count, since the CA list is rebuilt from the files below.
    void checkClientCAs(const model::TCPListen& listen) {
        std::string auth = toLower(trimSpace(listen.ClientAuth));
        bool asksForCerts = auth == "any" || auth == "optional" || auth == "required";
        bool hasCerts = listen.Certs && !listen.Certs->empty();
        bool hasCAs = listen.CACerts && !listen.CACerts->empty();
        if (asksForCerts && hasCerts && !hasCAs) {
            fail("The CA certificate is required to validate client certificates: %d:%s.", {index_, name_});
        }
    }

    void loadPairs(model::List<model::CertKeyPair>& certs, const SideTexts& texts) {
        if (!certs) return;
        for (size_t j = 0; j < certs->size(); ++j) loadPair((*certs)[j], j, texts);
    }

    void loadCAs(model::List<std::string>& names, model::List<model::CertItem>& items) {
        std::vector<model::CertItem> loaded;
        if (names) {
            for (std::string& name : *names) {
                name = resolveFileName(dir_, name);
                Result<std::string> content = sys::readWholeFile(name);
                if (!content) {
                    fail("Failed to read CA certificate file: %s.", {name}, content.error());
                } else if (!holdsCertificate(*content)) {
                    fail("Falied to load CA certificate file: %s.", {name});
                } else {
                    loaded.push_back({.CertFile = name, .CertPem = std::move(*content)});
                }
            }
        }
        items = std::move(loaded);
    }

private:
    void fail(std::string_view format, FormatArgs args, const Status& err = {}) {
        reporter_.report(Report::warning(format, args, err));
        problem_ = true;
    }

    // The names in the prompt and in the pairing message are the ones the person wrote, so they come
    // from the pair as it was before any field changed.
    void loadPair(model::CertKeyPair& pair, size_t j, const SideTexts& texts) {
        const model::CertKeyPair written = pair;
        loadFile(pair.CertFile, pair.CertPem, texts.certRequired, texts.certRead, j);
        loadFile(pair.KeyFile, pair.KeyPem, texts.keyRequired, texts.keyRead, j);
        if (Status err = pairWithPrompts(pair, written.KeyFile)) fail(texts.pairing, {written.CertFile}, err);
    }

    // Even a file that cannot be read leaves its resolved name and an empty text in the record.
    void loadFile(std::string& file, std::string& pem, std::string_view required, std::string_view readFailed,
                  size_t j) {
        if (trimSpace(file).empty()) {
            fail(required, {index_, name_, j});
            return;
        }
        file = resolveFileName(dir_, file);
        Result<std::string> content = sys::readWholeFile(file);
        if (!content) {
            fail(readFailed, {file}, content.error());
            pem.clear();
            return;
        }
        pem = std::move(*content);
    }

    // Only the wrong-pass-phrase error is worth asking about; an answer that cannot be read (input
    // at its end) just uses up one of the prompts.
    Status pairWithPrompts(model::CertKeyPair& pair, const std::string& keyName) {
        for (int prompts = 0;; ++prompts) {
            Result<tls::KeyPair> paired = tls::X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
            if (paired) return {};
            if (paired.error().text() != tls::kIncorrectPassword || prompts == kMaxPrompts) return paired.error();
            sys::PasswordAnswer answer = ask_("Enter " + keyName + " pass phrase: ");
            if (!answer.err) pair.Passphrase = std::move(answer.line);
        }
    }

    const std::string& dir_;
    const AskPassphrase& ask_;
    Reporter& reporter_;
    int index_;
    std::string name_;
    bool problem_ = false;
};

}  // namespace

std::string resolveFileName(std::string_view configDir, std::string_view name) {
    std::string_view trimmed = trimSpace(name);
    if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
    return sys::joinPath(configDir, trimmed);
}

bool loadFiles(model::Config& config, std::string_view locatedPath, const AskPassphrase& ask, Reporter& reporter) {
    if (!config.Tunnels) return true;
    const std::string dir = sys::dirName(locatedPath);
    for (size_t i = 0; i < config.Tunnels->size(); ++i) {
        model::Tunnel& t = (*config.Tunnels)[i];
        TunnelLoader loader(dir, ask, reporter, static_cast<int>(i), t.Name());
        loader.checkClientCAs(t.Listen);
        loader.loadPairs(t.Listen.Certs, kServerTexts);
        loader.loadCAs(t.Listen.CACerts, t.Listen.CADatas);
        if (t.Connect.ConnectTLS) {
            loader.loadPairs(t.Connect.Certs, kClientTexts);
            loader.loadCAs(t.Connect.CACerts, t.Connect.CADatas);
        }
        if (loader.failed()) {
            reporter.report(Report::abort(2, "Failed read certiticate or private key files."));
            return false;
        }
    }
    return true;
}

}  // namespace vq::credentials
