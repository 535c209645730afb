// PEM block decoding and encoding, and decryption of legacy-encrypted blocks.
#include "tls/pem.hpp"

#include <openssl/evp.h>

#include <array>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Reads the line at pos (without its line feed and trailing blanks) and moves pos past it.
std::string_view takeLine(std::string_view text, size_t& pos) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = trimRightChars(text.substr(pos, end - pos), " \t\r");
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    return line;
}

// Where a BEGIN marker starts a line at or after `from`.
size_t findBegin(std::string_view text, size_t from) {
    for (size_t at = text.find(kBegin, from); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        if (at == 0 || text[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with padding; OpenSSL's block decoder does the arithmetic once the text is known to be
// canonical in shape (it would accept "=" inside the text).
bool decodeBase64(std::string_view b64, std::string& out) {
    if (b64.size() % 4 != 0) return false;
    size_t pad = b64.size() - trimRightChars(b64, "=").size();
    if (pad > 2) return false;
    for (size_t i = 0; i < b64.size() - pad; ++i)
        if (!isBase64Char(b64[i])) return false;
    out.resize(b64.size() / 4 * 3);
    if (b64.empty()) return true;
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0 || static_cast<size_t>(n) != out.size()) return false;
    out.resize(out.size() - pad);
    return true;
}

// Parses the block whose BEGIN marker ends at pos; on success moves pos past the END line.
std::optional<PemBlock> parseBlock(std::string_view text, size_t& pos) {
    std::string_view typeLine = takeLine(text, pos);
    if (!endsWith(typeLine, kDashes)) return std::nullopt;
    PemBlock block;
    block.type = typeLine.substr(0, typeLine.size() - kDashes.size());

    while (pos < text.size()) {
        size_t at = pos;
        std::string_view line = takeLine(text, at);
        size_t colon = line.find(':');
        if (startsWith(line, kEnd) || startsWith(line, kBegin) || colon == std::string_view::npos) break;
        block.headers.emplace_back(trimChars(line.substr(0, colon), " \t"), trimChars(line.substr(colon + 1), " \t"));
        pos = at;
    }

    // The base64 text of a key is as secret as the key itself.
    std::string b64;
    ScopedWipe wipeB64(b64);
    b64.reserve(text.size() - pos);
    while (pos < text.size()) {
        std::string_view line = takeLine(text, pos);
        // A BEGIN line cannot be base64: this block is broken, and stopping here keeps the search linear.
        if (startsWith(line, kBegin)) return std::nullopt;
        if (startsWith(line, kEnd)) {
            if (line.substr(kEnd.size()) != block.type + std::string(kDashes)) return std::nullopt;
            if (!decodeBase64(b64, block.bytes)) return std::nullopt;
            return block;
        }
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r') b64 += c;
    }
    return std::nullopt;  // no END line
}

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

PemNext pemDecode(std::string_view text) {
    for (size_t at = findBegin(text, 0); at != std::string_view::npos;) {
        size_t pos = at + kBegin.size();
        if (std::optional<PemBlock> block = parseBlock(text, pos)) return {std::move(block), text.substr(pos)};
        // Not a block after all: look again after its BEGIN line.
        size_t lineEnd = at + kBegin.size();
        takeLine(text, lineEnd);
        at = findBegin(text, lineEnd);
    }
    return {};
}

std::optional<PemBlock> PemReader::next() {
    PemNext found = pemDecode(rest_);
    rest_ = found.rest;
    return std::move(found.block);
}

std::string pemEncode(const PemBlock& block) {
    std::string b64((block.bytes.size() + 2) / 3 * 4 + 1, '\0');
    ScopedWipe wipeB64(b64);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(block.bytes.data()),
                            static_cast<int>(block.bytes.size()));
    b64.resize(static_cast<size_t>(n));

    constexpr size_t kColumns = 64;
    size_t size = 2 * (kBegin.size() + block.type.size() + kDashes.size() + 1) + n + (n + kColumns - 1) / kColumns;
    for (const auto& [name, value] : block.headers) size += name.size() + 2 + value.size() + 1;
    if (!block.headers.empty()) size += 1;

    // Reserved whole, so that no partial copy of a secret content is left behind by a reallocation.
    std::string out;
    out.reserve(size);
    out.append(kBegin).append(block.type).append(kDashes).append("\n");
    for (const auto& [name, value] : block.headers) out.append(name).append(": ").append(value).append("\n");
    if (!block.headers.empty()) out.append("\n");
    for (size_t i = 0; i < b64.size(); i += kColumns) out.append(b64, i, kColumns).append("\n");
    out.append(kEnd).append(block.type).append(kDashes).append("\n");
    return out;
}

namespace {

struct LegacyCipher {
    std::string_view name;
    const EVP_CIPHER* (*cipher)();
    size_t blockSize;
    bool needsLegacyProvider;
};

constexpr std::array<LegacyCipher, 5> kLegacyCiphers{{
    {"DES-CBC", EVP_des_cbc, 8, true},
    {"DES-EDE3-CBC", EVP_des_ede3_cbc, 8, false},
    {"AES-128-CBC", EVP_aes_128_cbc, 16, false},
    {"AES-192-CBC", EVP_aes_192_cbc, 16, false},
    {"AES-256-CBC", EVP_aes_256_cbc, 16, false},
}};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decodeHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// CBC decryption without the library's padding check: the padding is ours to judge.
Status cbcDecrypt(const LegacyCipher& c, std::string_view passphrase, const std::string& iv, const std::string& data,
                  std::string& plain) {
    const EVP_CIPHER* cipher = c.cipher();
    std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
    // The salt is the first 8 bytes of the vector, as OpenSSL's traditional key derivation takes it.
    if (EVP_BytesToKey(cipher, EVP_md5(), bytesOf(iv), bytesOf(passphrase), static_cast<int>(passphrase.size()), 1,
                       key.data(), nullptr) <= 0)
        return Error("x509: key derivation failed: " + openSslErrorText());

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    plain.resize(data.size());
    int n = 0, tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), bytesOf(iv)) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytesOf(data),
                                static_cast<int>(data.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1 &&
              static_cast<size_t>(n + tail) == data.size();
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        wipe(plain);
        return Error("x509: decryption failed: " + openSslErrorText());
    }
    return std::nullopt;
}

}  // namespace

Status decryptPemBlock(const PemBlock& block, std::string_view passphrase, std::string& plain) {
    plain.clear();
    const std::string* dek = block.header("DEK-Info");
    if (!dek) return Error("x509: no DEK-Info header in block");
    size_t comma = dek->find(',');
    if (comma == std::string::npos) return Error("x509: malformed DEK-Info header");
    std::string_view mode = std::string_view(*dek).substr(0, comma);

    const LegacyCipher* cipher = nullptr;
    for (const LegacyCipher& c : kLegacyCiphers)
        if (c.name == mode) cipher = &c;
    if (!cipher) return Error("x509: unknown encryption mode in DEK-Info header");
    std::optional<std::string> iv = decodeHex(std::string_view(*dek).substr(comma + 1));
    if (!iv) return Error("x509: malformed IV in DEK-Info header");
    if (iv->size() != cipher->blockSize) return Error("x509: incorrect IV size");
    if (block.bytes.empty()) return Error("x509: encrypted PEM data is empty");
    if (block.bytes.size() % cipher->blockSize != 0)
        return Error("x509: encrypted PEM data is not a multiple of the block size");
    if (cipher->needsLegacyProvider && !enableLegacyCiphers())
        return Error("x509: " + std::string(mode) + " is not available: the legacy provider cannot be loaded");

    if (Status err = cbcDecrypt(*cipher, passphrase, *iv, block.bytes, plain)) return err;

    // RFC 1423 padding: 1 to blockSize bytes, each holding the count. Anything else means the key was wrong.
    size_t pad = static_cast<unsigned char>(plain.back());
    bool padded = pad >= 1 && pad <= cipher->blockSize;
    for (size_t i = plain.size() - (padded ? pad : 0); padded && i < plain.size(); ++i)
        padded = static_cast<unsigned char>(plain[i]) == pad;
    if (!padded) {
        wipe(plain);
        return Error(std::string(kIncorrectPassword));
    }
    plain.resize(plain.size() - pad);
    return std::nullopt;
}

}  // namespace vq::tls
