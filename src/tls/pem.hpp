// PEM blocks: decoding the blocks of a text, encoding a block, and decrypting a block encrypted the
// legacy way (a "DEK-Info" header, RFC 1421/1423 as OpenSSL writes it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vq::tls {

struct PemBlock {
    std::string type;                                          // the word(s) after "-----BEGIN "
    std::vector<std::pair<std::string, std::string>> headers;  // "Name: value" lines, in the order written
    std::string bytes;                                         // the decoded base64 content

    // The value of the header named exactly `name`, or null. A name written twice counts by its last value.
    const std::string* header(std::string_view name) const;
    bool operator==(const PemBlock&) const = default;
};

struct PemNext {
    std::optional<PemBlock> block;  // absent when the text holds no further well-formed block
    std::string_view rest;          // the text after the block's END line (empty when there is no block)
};

// The first well-formed block of the text and what follows it. Text outside blocks is skipped, and so is a
// block that is not well formed (the search resumes after its BEGIN line). Well formed means: a BEGIN line
// "-----BEGIN <type>-----" at the start of a line, optional "Name: value" header lines right after it, base64
// lines (spaces, tabs and carriage returns ignored; padding required), and an END line with the same type, only
// white space after it.
PemNext pemDecode(std::string_view text);

// Every well-formed block of a text, one after the other.
class PemReader {
public:
    explicit PemReader(std::string_view text) : rest_(text) {}
    std::optional<PemBlock> next();

private:
    std::string_view rest_;
};

// The block as PEM text: BEGIN line, the headers (if any) and an empty line, base64 in lines of 64
// characters, END line.
std::string pemEncode(const PemBlock& block);

// The error of a legacy-encrypted block whose padding is wrong after decryption: the usual sign of a
// wrong pass phrase.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

// Decrypts the content of a block that has a "DEK-Info" header with the pass phrase, taken byte for byte,
// into `plain` (padding removed). The header names the cipher (DES-CBC, DES-EDE3-CBC, AES-128-CBC,
// AES-192-CBC, AES-256-CBC) and the initialisation vector in hexadecimal; the key is derived from the pass
// phrase and the first 8 bytes of the vector (MD5, one round). On failure `plain` is left empty.
Status decryptPemBlock(const PemBlock& block, std::string_view passphrase, std::string& plain);

}  // namespace vq::tls
