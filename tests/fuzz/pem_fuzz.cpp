// Fuzz target: decode every PEM block of arbitrary text, check that each survives encoding and
// decoding again, decrypt the encrypted ones, and pair the text as certificate text with what follows
// its first block as key text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/keypair.hpp"
#include "tls/pem.hpp"

namespace {

// The pass phrase of the encrypted keys in the seed corpus, so decryption succeeds now and then.
constexpr std::string_view kPassphrase = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vq::PemReader reader(text);
    while (std::optional<vq::PemBlock> block = reader.next()) {
        std::optional<vq::PemBlock> back = vq::pemDecode(vq::pemEncode(*block)).block;
        if (!back || !(*back == *block)) std::abort();
        if (block->header("DEK-Info")) {
            std::string plain;
            vq::Status failed = vq::decryptPemBlock(*block, kPassphrase, plain);
            if (failed && !plain.empty()) std::abort();
            if (!failed && plain.size() >= block->bytes.size()) std::abort();
        }
    }
    vq::Result<vq::KeyPair> pair = vq::X509KeyPair(text, vq::pemDecode(text).rest, kPassphrase);
    if (pair && (pair->chain.empty() || !pair->key)) std::abort();
    return 0;
}
