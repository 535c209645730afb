// Secrets the tests hand to the program under test (pass phrases, private keys), and the check that
// nothing the program writes holds one. The test certificates register their keys and pass phrases
// as they make them; every run of the program through run() or Background is checked as it ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vqtest {

// A pass phrase or other secret text. Texts under five bytes are left out: they turn up by chance.
void addSecret(std::string_view secret);
// Every base64 line of the PEM blocks in the text.
void addPrivateKey(std::string_view pem);

// The registered secrets that the text holds.
std::vector<std::string> secretsIn(std::string_view text);

// Whether argv starts the program under test (directly or through a wrapper such as strace).
bool runsTheProgram(const std::vector<std::string>& argv, const std::string& file);

// Adds a test failure for each registered secret in what a run of the program wrote. The one run
// that may show pass phrases is the configuration display asked to (--showcfg --passphrase).
void expectNoSecrets(const std::vector<std::string>& argv, std::string_view out, std::string_view err);

}  // namespace vqtest
