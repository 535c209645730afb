// The configuration records: the loaded form (with PEM text) and the file form, their JSON keys,
// decoding and encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vq::model {

// A list that may be absent (its key missing or null) or present and possibly empty; the two are
// written differently (null against []).
template <class T>
using List = std::optional<std::vector<T>>;

// ---- Loaded form -------------------------------------------------------------------------------

struct CertKeyPair {
    std::string CertFile;    // "cert"
    std::string KeyFile;     // "key"
    std::string CertPem;     // "cert_pem"
    std::string KeyPem;      // "key_pem"
    std::string Passphrase;  // "passphrase"
    bool operator==(const CertKeyPair&) const = default;
};

struct CertItem {
    std::string CertFile;  // "cert"
    std::string CertPem;   // "cert_pem"
    bool operator==(const CertItem&) const = default;
};

struct TCPListen {
    std::string Addr;           // "address"
    int32_t Port = 0;           // "port"
    List<CertKeyPair> Certs;    // "certs"
    std::string ClientAuth;     // "client-auth"
    std::string ClientVerify;   // "client-verify"
    List<std::string> CACerts;  // "ca"
    List<CertItem> CADatas;     // "ca_pem"
    std::string Custom;         // "custom"
    // Ours beyond the documented fields: never negative, 0 for the default, written only when set.
    int32_t HandshakeTimeout = 0;  // "handshake-timeout", seconds; default 60
    int32_t MaxConnections = 0;    // "max-connections"; default no cap
    int32_t KeepAlive = 0;         // "keepalive", idle seconds before probes; default the platform's (off)
    // "proxy-protocol": every client begins with a PROXY protocol header (v1 or v2), whose addresses
    // are the client's; default off.
    bool ProxyProtocol = false;

    // The seconds a TLS client has for its handshake: unlimited handshakes would let any client that
    // never speaks hold a descriptor, and the backend's, for ever.
    int32_t handshakeSeconds() const;
    // Hand-off only: the listening socket that the launcher opened for this side and passed to the
    // daemon copy; 0 for none, and then not written.
    int32_t Descriptor = 0;  // "descriptor"
    bool operator==(const TCPListen&) const = default;
};

struct TCPConnect {
    std::string Addr;           // "address"
    int32_t Port = 0;           // "port"
    int32_t Timeout = 0;        // "timeout", seconds
    bool ConnectTLS = false;    // "tls"
    std::string ServerName;     // "server-name"
    List<CertKeyPair> Certs;    // "certs"
    std::string ServerVerify;   // "server-verify"
    List<std::string> CACerts;  // "ca"
    List<CertItem> CADatas;     // "ca_pem"
    std::string Custom;         // "custom"
    // Ours beyond the documented fields, as on the listening side.
    int32_t IdleTimeout = 0;  // "idle-timeout", seconds; default none
    int32_t KeepAlive = 0;    // "keepalive", idle seconds before probes; default the platform's (off)
    // "proxy-protocol": "v1" or "v2", the version of the PROXY protocol header written to the backend
    // first; empty for none.
    std::string ProxyProtocol;

    // The PROXY protocol version that `proxy-protocol` names: 1 or 2, 0 for none, -1 for a value that
    // names none.
    int proxyVersion() const;

    // The seconds with no byte in either direction after which the connection is closed, 0 for never:
    // `idle-timeout` while both directions flow; once one has ended, at most 60, so that a peer that
    // never ends its side cannot keep the other half open for ever.
    int32_t idleSeconds(bool halfClosed) const;
    bool operator==(const TCPConnect&) const = default;
};

struct Tunnel {
    TCPListen Listen;    // "listen"
    TCPConnect Connect;  // "connect"

    // "<%s:%d -> %s:%d>" with the listening and backend addresses as written and their ports.
    std::string Name() const;
    bool operator==(const Tunnel&) const = default;
};

struct Config {
    std::string User;          // "user"
    std::string Group;         // "group"
    List<Tunnel> Tunnels;      // "tunnels"
    bool Takeover = false;     // "takeover": a new daemon copy takes the listeners over from the running one
    int32_t DrainTimeout = 0;  // "drain-timeout": seconds the old copy lets connections run; 0 = no limit
    // Hand-off only: the control socket of the daemon copy, set by the launcher with takeover.
    std::string Control;  // "control"
    // Hand-off only, with takeover: the pipe the copy closes once it has started, which the launcher
    // waits for; 0 for none, and then not written.
    int32_t Ready = 0;  // "ready"

    // The record as JSON indented by four spaces per level.
    std::string String() const;
    bool operator==(const Config&) const = default;
};

// ---- File form: what a person writes, without PEM text ------------------------------------------

struct FileCertKeyPair {
    std::string CertFile;    // "cert"
    std::string KeyFile;     // "key"
    std::string Passphrase;  // "passphrase"
    bool operator==(const FileCertKeyPair&) const = default;
};

struct FileTCPListen {
    std::string Addr;
    int32_t Port = 0;
    List<FileCertKeyPair> Certs;
    std::string ClientAuth;
    std::string ClientVerify;
    List<std::string> CACerts;
    std::string Custom;
    int32_t HandshakeTimeout = 0;
    int32_t MaxConnections = 0;
    int32_t KeepAlive = 0;
    bool ProxyProtocol = false;
    bool operator==(const FileTCPListen&) const = default;
};

struct FileTCPConnect {
    std::string Addr;
    int32_t Port = 0;
    int32_t Timeout = 0;
    bool ConnectTLS = false;
    std::string ServerName;
    List<FileCertKeyPair> Certs;
    std::string ServerVerify;
    List<std::string> CACerts;
    std::string Custom;
    int32_t IdleTimeout = 0;
    int32_t KeepAlive = 0;
    std::string ProxyProtocol;
    bool operator==(const FileTCPConnect&) const = default;
};

struct FileTunnel {
    FileTCPListen Listen;
    FileTCPConnect Connect;
    bool operator==(const FileTunnel&) const = default;
};

struct FileConfig {
    std::string User;
    std::string Group;
    List<FileTunnel> Tunnels;
    bool Takeover = false;
    int32_t DrainTimeout = 0;

    // The record as JSON indented by four spaces per level, as Config::String.
    std::string String() const;
    bool operator==(const FileConfig&) const = default;
};

// ---- JSON ---------------------------------------------------------------------------------------

// Decodes one JSON value into the record, member by member, without resetting it first (fields no
// member names keep their values). Fails on syntax errors and on values of the wrong type.
Status decodeJson(std::string_view json, Config& into);
Status decodeJson(std::string_view json, FileConfig& into);

// Compact JSON: every field in order, absent lists as null, &, <, > escaped as \u0026, \u003c, \u003e.
std::string encodeJson(const Config& c);
std::string encodeJson(const FileConfig& c);

}  // namespace vq::model
