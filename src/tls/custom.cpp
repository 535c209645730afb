// Custom TLS settings: parsing the settings string and configuring an OpenSSL context from the result.
#include "tls/custom.hpp"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "base/text.hpp"

namespace vq::tls {

std::map<std::string, uint16_t, std::less<>> cipherSuiteNames;

void initCipherSuiteNames() {
    cipherSuiteNames = {
        {"rsa-rc4_128_sha", 0x0005},
        {"rsa-3des_ede_cbc_sha", 0x000A},
        {"rsa-aes_128_cbc_sha", 0x002F},
        {"rsa-aes_256_cbc_sha", 0x0035},
        {"rsa-aes_128_cbc_sha256", 0x003C},
        {"rsa-aes_128_gcm_sha256", 0x009C},
        {"rsa-aes_256_gcm_sha384", 0x009D},
        {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
        {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
        {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
        {"ecdhe_rsa-rc4_128_sha", 0xC011},
        {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
        {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
        {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
        {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
        {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
        {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
        {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
        {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
        {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
        {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
        {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
    };
}

namespace {

struct Keyword {
    std::string_view name;
    uint16_t number;
};

constexpr std::array<Keyword, 5> kVersions{{
    {"ssl3.0", 0x0300},
    {"tls1.0", 0x0301},
    {"tls1.1", 0x0302},
    {"tls1.2", 0x0303},
    {"tls1.3", 0x0304},
}};

constexpr std::array<Keyword, 4> kCurves{{
    {"p256", 23},
    {"p384", 24},
    {"p521", 25},
    {"x25519", 29},
}};

std::optional<uint16_t> lookup(std::span<const Keyword> table, std::string_view name) {
    for (const Keyword& k : table)
        if (k.name == name) return k.number;
    return std::nullopt;
}

Error invalid(std::string_view key, std::string_view value) {
    return Error("Invalid custom setting: \"" + std::string(key) + ": " + std::string(value) + "\"");
}

std::optional<bool> parseSwitch(std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    return std::nullopt;
}

}  // namespace

Status applyCustom(std::string_view custom, TlsSettings& settings) {
    for (std::string_view item : split(custom, ";")) {
        size_t colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = toLower(trimSpace(item.substr(0, colon)));
        const std::string_view value = trimSpace(item.substr(colon + 1));
        const std::string lower = toLower(value);

        if (key == "maxversion" || key == "minversion") {
            std::optional<uint16_t> version = lookup(kVersions, lower);
            if (!version) return invalid(key == "maxversion" ? "maxVersion" : "minVersion", value);
            (key == "maxversion" ? settings.maxVersion : settings.minVersion) = *version;
        } else if (key == "nextprotos") {
            std::vector<std::string> names;
            for (std::string_view name : split(value, ",")) names.emplace_back(trimSpace(name));
            settings.nextProtos = std::move(names);
        } else if (key == "ciphersuites") {
            std::vector<uint16_t> suites;
            for (std::string_view piece : split(lower, ",")) {
                std::string_view name = trimSpace(piece);
                auto found = cipherSuiteNames.find(name);
                if (found == cipherSuiteNames.end()) return invalid("cipherSuites", name);
                suites.push_back(found->second);
            }
            settings.cipherSuites = std::move(suites);
        } else if (key == "curvepreferences") {
            std::vector<uint16_t> curves;
            for (std::string_view piece : split(value, ",")) {
                std::string_view name = trimSpace(piece);
                std::optional<uint16_t> curve = lookup(kCurves, toLower(name));
                if (!curve) return invalid("CurvePreferences", name);
                curves.push_back(*curve);
            }
            settings.curvePreferences = std::move(curves);
        } else if (key == "sessionticketsdisabled") {
            std::optional<bool> on = parseSwitch(value);
            if (!on) return invalid("SessionTicketsDisabled", value);
            settings.sessionTicketsDisabled = *on;
        } else if (key == "dynamicrecordsizingdisabled") {
            std::optional<bool> on = parseSwitch(value);
            if (!on) return invalid("DynamicRecordSizingDisabled", value);
            settings.dynamicRecordSizingDisabled = *on;
        } else {
            return Error("Unknown custom setting: \"" + key + "\"");
        }
    }
    return std::nullopt;
}

namespace {

// The lowest version the library can negotiate: SSL 3.0 is compiled out of current libraries (and LibreSSL
// has dropped TLS 1.0 and 1.1 as well).
constexpr int kLowestVersion =
#if !defined(OPENSSL_NO_SSL3) && !defined(OPENSSL_NO_SSL3_METHOD)
    SSL3_VERSION;
#elif !defined(OPENSSL_NO_TLS1) && !defined(OPENSSL_NO_TLS1_METHOD)
    TLS1_VERSION;
#elif !defined(OPENSSL_NO_TLS1_1) && !defined(OPENSSL_NO_TLS1_1_METHOD)
    TLS1_1_VERSION;
#else
    TLS1_2_VERSION;
#endif

// Every protocol version the library knows, as options that turn them off.
constexpr auto kEveryVersion = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2
#ifdef SSL_OP_NO_TLSv1_3
                               | SSL_OP_NO_TLSv1_3
#endif
    ;

// A minimum below what the library has allows all it has; a maximum is never raised.
int minimumBound(uint16_t version) { return std::max<int>(version, kLowestVersion); }

Status applyVersions(SSL_CTX* ctx, const TlsSettings& s) {
    if (s.minVersion && SSL_CTX_set_min_proto_version(ctx, minimumBound(*s.minVersion)) != 1)
        return Error("tls: cannot set the minimum protocol version: " + openSslErrorText());
    if (s.maxVersion && *s.maxVersion < kLowestVersion) {
        // No version at or below the maximum is left, so every handshake fails, as it would with a library
        // that had the version but shared it with no peer. Libraries differ on whether a bound below their
        // range can be set at all; turning every version off means the same everywhere.
        SSL_CTX_set_options(ctx, kEveryVersion);
    } else if (s.maxVersion && SSL_CTX_set_max_proto_version(ctx, *s.maxVersion) != 1) {
        return Error("tls: cannot set the maximum protocol version: " + openSslErrorText());
    }
#if VQ_OPENSSL3
    // OpenSSL 3 negotiates TLS 1.0 and 1.1 (with signed key exchanges) only at security level 0. The level,
    // which also holds the library's other minimums, drops for this context alone and only when its bounds
    // ask for one of those versions.
    auto old = [](const std::optional<uint16_t>& v) { return v && minimumBound(*v) <= TLS1_1_VERSION; };
    if (old(s.minVersion) || old(s.maxVersion)) SSL_CTX_set_security_level(ctx, 0);
#endif
    return std::nullopt;
}

// Suites are named by registry number; the library knows them by its own names. A suite it lacks (RC4 and
// 3DES are compiled out of current builds) is left out. TLS 1.3 suites are not touched by this list.
Status applyCipherSuites(SSL_CTX* ctx, const std::vector<uint16_t>& suites) {
    SslPtr probe(SSL_new(ctx));
    if (!probe) return Error("tls: cannot set the cipher suites: " + openSslErrorText());
    std::vector<std::string_view> names;
    for (uint16_t suite : suites) {
        const unsigned char wire[2] = {static_cast<unsigned char>(suite >> 8), static_cast<unsigned char>(suite)};
        const SSL_CIPHER* cipher = SSL_CIPHER_find(probe.get(), wire);
        if (!cipher) continue;
        std::string_view name = SSL_CIPHER_get_name(cipher);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    ERR_clear_error();
    if (names.empty()) return Error("tls: none of the configured cipher suites is available in this TLS library");
    std::string list;
    for (std::string_view name : names) list.append(list.empty() ? "" : ":").append(name);
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
        return Error("tls: cannot set the cipher suites: " + openSslErrorText());
    return std::nullopt;
}

int groupNid(uint16_t group) {
    switch (group) {
        case 23:
            return NID_X9_62_prime256v1;
        case 24:
            return NID_secp384r1;
        case 25:
            return NID_secp521r1;
        case 29:
            return NID_X25519;
        default:
            return NID_undef;
    }
}

Status applyCurves(SSL_CTX* ctx, const std::vector<uint16_t>& curves) {
    std::vector<int> nids;
    for (uint16_t curve : curves) {
        int nid = groupNid(curve);
        if (nid == NID_undef) return Error("tls: unsupported curve " + std::to_string(curve));
        // The library refuses a list that names a group twice; the first mention sets its place.
        if (std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
    }
    if (SSL_CTX_set1_groups(ctx, nids.data(), static_cast<int>(nids.size())) != 1)
        return Error("tls: cannot set the curve preferences: " + openSslErrorText());
    return std::nullopt;
}

// The server's protocol names live with the context and go with it.
void freeProtocols(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::vector<std::string>*>(ptr);
}

int protocolsIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeProtocols);
    return index;
}

// The server picks the first of its own names that the client offered; a client offering only others is
// refused (RFC 7301's no_application_protocol).
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
                   void* arg) {
    const auto& ours = *static_cast<const std::vector<std::string>*>(arg);
    for (const std::string& name : ours) {
        for (unsigned int i = 0; i < inLen && in[i] <= inLen - i - 1; i += 1u + in[i]) {
            if (in[i] == name.size() && std::memcmp(in + i + 1, name.data(), name.size()) == 0) {
                *out = in + i + 1;
                *outLen = in[i];
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

Status applyProtocols(SSL_CTX* ctx, const std::vector<std::string>& names, bool server) {
    if (server) {
        int index = protocolsIndex();
        if (index < 0) return Error("tls: cannot set the application protocols: " + openSslErrorText());
        // Names that are empty or longer than 255 bytes cannot be offered by a client, so they never match.
        auto* kept = new std::vector<std::string>(names);
        auto* previous = static_cast<std::vector<std::string>*>(SSL_CTX_get_ex_data(ctx, index));
        if (SSL_CTX_set_ex_data(ctx, index, kept) != 1) {
            delete kept;
            return Error("tls: cannot set the application protocols: " + openSslErrorText());
        }
        delete previous;
        SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, kept);
        return std::nullopt;
    }
    // An empty name has no form on the wire and is not offered; with nothing left, no names are.
    std::string wire;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        if (name.size() > 255) return Error("tls: invalid application protocol name \"" + name + "\"");
        wire += static_cast<char>(name.size());
        wire += name;
    }
    if (wire.empty()) return std::nullopt;
    // This one call reports success as 0.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0)
        return Error("tls: cannot set the application protocols: " + openSslErrorText());
    return std::nullopt;
}

// Resumption has three routes to close: TLS 1.2 tickets, TLS 1.3 tickets (which OpenSSL still issues,
// stateful, under SSL_OP_NO_TICKET) and the server's session-id cache.
void disableSessionTickets(SSL_CTX* ctx, bool server) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
#if VQ_OPENSSL3
    SSL_CTX_set_num_tickets(ctx, 0);
#endif
    if (server) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

}  // namespace

Status applyToContext(SSL_CTX* ctx, const TlsSettings& settings, bool server) {
    if (Status err = applyVersions(ctx, settings)) return err;
    if (settings.cipherSuites)
        if (Status err = applyCipherSuites(ctx, *settings.cipherSuites)) return err;
    if (settings.curvePreferences)
        if (Status err = applyCurves(ctx, *settings.curvePreferences)) return err;
    if (settings.nextProtos)
        if (Status err = applyProtocols(ctx, *settings.nextProtos, server)) return err;
    if (settings.sessionTicketsDisabled.value_or(false)) disableSessionTickets(ctx, server);
    // Dynamic record sizing needs nothing: OpenSSL always fills records to the full size, which is what
    // turning the adaptive sizing off asks for.
    return std::nullopt;
}

}  // namespace vq::tls
