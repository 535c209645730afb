// Custom TLS settings: the cipher-suite name table, the settings string parser and its mapping onto a context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tls/openssl.hpp"

namespace vq::tls {

// Cipher-suite names to their TLS registry numbers; filled by initCipherSuiteNames() at start-up and only
// read afterwards.
extern std::map<std::string, uint16_t, std::less<>> cipherSuiteNames;
void initCipherSuiteNames();

// What a custom settings string can set; an absent member keeps the TLS library's default.
struct TlsSettings {
    std::optional<uint16_t> maxVersion;  // protocol version numbers: 0x0300 SSL 3.0 ... 0x0304 TLS 1.3
    std::optional<uint16_t> minVersion;
    std::optional<std::vector<std::string>> nextProtos;     // ALPN names, in preference order
    std::optional<std::vector<uint16_t>> cipherSuites;      // registry numbers, in preference order
    std::optional<std::vector<uint16_t>> curvePreferences;  // named-group numbers, in preference order
    std::optional<bool> sessionTicketsDisabled;
    std::optional<bool> dynamicRecordSizingDisabled;
    bool operator==(const TlsSettings&) const = default;
};

// Parses "key: value; key: value ..." into the settings. The first bad item ends the parse with its error;
// the items before it stay applied.
Status applyCustom(std::string_view custom, TlsSettings& settings);

// Turns the settings into the context's configuration, for the server or the client side.
Status applyToContext(SSL_CTX* ctx, const TlsSettings& settings, bool server);

}  // namespace vq::tls
