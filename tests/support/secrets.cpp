// The registry of the tests' secrets and the scan of a program's output for them.
#include "support/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "support/process.hpp"

namespace vqtest {
namespace {

// Keeps one process-wide, mutex-guarded set of secret strings and searches program output for
// them. Secrets arrive through addSecret, either directly or line by line from PEM text. When a
// run has ended, expectNoSecrets passes each output stream to secretsIn and turns every hit into a
// test failure. A secret must be registered before that scan to be noticed.
struct Registry {
    std::mutex mu;
    std::set<std::string, std::less<>> secrets;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool has(const std::vector<std::string>& argv, std::string_view option) {
    return std::find(argv.begin(), argv.end(), option) != argv.end();
}

}  // namespace

void addSecret(std::string_view secret) {
    if (secret.size() < 5) return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.secrets.emplace(secret);
}

void addPrivateKey(std::string_view pem) {
    size_t start = 0;
    while (start < pem.size()) {
        size_t end = pem.find('\n', start);
        if (end == std::string_view::npos) end = pem.size();
        std::string_view line = pem.substr(start, end - start);
        // With a carriage return left on, the stored line would not match output that ends its
        // lines differently.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Lines of base64: the markers and headers (with their blanks, dashes and colons) are not secret.
        bool base64 = line.size() >= 16 && line.find_first_of(" -:") == std::string_view::npos;
        if (base64) addSecret(line);
        // Without a final newline, end is pem.size(), so start passes it and the loop stops.
        start = end + 1;
    }
}

std::vector<std::string> secretsIn(std::string_view text) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Copies are returned, so the result stays valid once the lock is released.
    std::vector<std::string> found;
    for (const std::string& s : r.secrets)
        if (text.find(s) != std::string_view::npos) found.push_back(s);
    return found;
}

bool runsTheProgram(const std::vector<std::string>& argv, const std::string& file) {
    const std::string binary = binaryPath();
    const std::string_view program = baseName(binary);
    if (baseName(file) == program) return true;
    // Any argument may match: in {"strace", "-f", "/b/prog"} the third one does when the binary's
    // base name is prog.
    return std::any_of(argv.begin(), argv.end(), [&](const std::string& a) { return baseName(a) == program; });
}

void expectNoSecrets(const std::vector<std::string>& argv, std::string_view out, std::string_view err) {
    // Both options must be present; either one alone leaves the check on.
    if (has(argv, "--showcfg") && has(argv, "--passphrase")) return;
    for (const std::string& s : secretsIn(out)) ADD_FAILURE() << "standard output holds a secret: " << s;
    for (const std::string& s : secretsIn(err)) ADD_FAILURE() << "standard error holds a secret: " << s;
}

}  // namespace vqtest
