// Fuzzes the key side of X509KeyPair (PEM decoding, DEK-Info decryption, key parsing) and the PEM round trip.
// Input: one byte n, then n bytes of pass phrase (fewer when the input is shorter), then the key text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/keypair.hpp"
#include "tls/pem.hpp"

namespace {

// A fixed certificate, so that a key text the fuzzer gets right reaches the pairing. Its key (EC P-256) is in
// the seed corpus, plain and encrypted with each cipher under the pass phrase "secret".
constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBdDCCARugAwIBAgIUeizoC9j/wmZng2K6rKTBXcnXqN8wCgYIKoZIzj0EAwIw
DzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMjEwOTE1MjBaGA8yMTI2MTEyNzA5MTUy
MFowDzENMAsGA1UEAwwEZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABAj6
bC8Mkj70ENg/irr7GKgOeAZMiIDWgotWArANnCXKa9RN1tPMCPS1awuA6bvQ4p5L
hPvYn+3NEo4KATIFaUSjUzBRMB0GA1UdDgQWBBR5mmVpOTMikQYwRZv0cW8NRWoF
JzAfBgNVHSMEGDAWgBR5mmVpOTMikQYwRZv0cW8NRWoFJzAPBgNVHRMBAf8EBTAD
AQH/MAoGCCqGSM49BAMCA0cAMEQCIDBo5AXTc5H63rxR8hs8LQpN0dbZgKB1rR7V
K/b0mLmhAiA5HoU4B/tkLp819vfWB7cvBKA142DMRRZTsYIK5tKk1w==
-----END CERTIFICATE-----
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view passphrase = input.substr(0, data[0]);
    std::string_view keyText = input.substr(passphrase.size());

    vq::Result<vq::tls::KeyPair> pair = vq::tls::X509KeyPair(kCertificate, keyText, passphrase);
    if (!pair.ok() && pair.error().text().empty()) __builtin_trap();

    // Every block decodes back to itself from its encoding; decryption never crashes on any of them.
    vq::tls::PemReader reader(keyText);
    while (std::optional<vq::tls::PemBlock> block = reader.next()) {
        std::optional<vq::tls::PemBlock> again = vq::tls::pemDecode(vq::tls::pemEncode(*block)).block;
        if (!again || !(*again == *block)) __builtin_trap();
        std::string plain;
        if (block->header("DEK-Info")) (void)vq::tls::decryptPemBlock(*block, passphrase, plain);
    }
    return 0;
}
