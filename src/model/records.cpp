// The configuration records' own operations: display name, decoding through a SAX reader, encoding
// and the text form, all driven by one table of fields per record type.
#include "model/records.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <variant>

#include "base/format.hpp"
#include "base/text.hpp"
#include "json/writer.hpp"

namespace vq::model {

std::string Tunnel::Name() const {
    return Format("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

int32_t TCPListen::handshakeSeconds() const {
    constexpr int32_t kDefault = 60;
    return HandshakeTimeout > 0 ? HandshakeTimeout : kDefault;
}

int32_t TCPConnect::idleSeconds(bool halfClosed) const {
    constexpr int32_t kHalfClosed = 60;
    if (!halfClosed) return IdleTimeout;
    return IdleTimeout > 0 ? std::min(IdleTimeout, kHalfClosed) : kHalfClosed;
}

int TCPConnect::proxyVersion() const {
    if (ProxyProtocol.empty()) return 0;
    if (ProxyProtocol == "v1") return 1;
    if (ProxyProtocol == "v2") return 2;
    return -1;
}

namespace {

struct RecordType;
struct ListType;

struct RecordRef {
    void* record;
    const RecordType* type;
};
struct ListRef {
    void* list;
    const ListType* type;
};

// A count or a number of seconds of our own settings: an int that is never negative.
struct Amount {
    int32_t* value;
};

// Where one JSON value goes. Monostate stands for a member that names no field: its value is skipped.
using Slot = std::variant<std::monostate, std::string*, int32_t*, bool*, Amount, RecordRef, ListRef>;

struct FieldDef {
    std::string_view name;  // the field's own name, for the fallback text form
    std::string_view key;   // its JSON key
    Slot (*slot)(void* record);
    // Ours beyond the documented fields: written only when it holds something other than its zero
    // value, so that a configuration without it is encoded as before.
    bool onlyWhenSet = false;
};

struct RecordType {
    std::string_view name;
    std::span<const FieldDef> fields;
};

struct ListType {
    std::string_view element;  // the type name of the elements
    bool (*present)(const void* list);
    size_t (*size)(const void* list);
    Slot (*at)(void* list, size_t i);
    void (*makeAbsent)(void* list);
    void (*makeEmpty)(void* list);
    Slot (*append)(void* list);  // a fresh element at the end
};

// The field table of each record type, specialised below.
template <class R>
struct Schema;

template <class T>
concept Record = requires {
    Schema<T>::type;
};

Slot slotOf(std::string& v) { return &v; }
Slot slotOf(int32_t& v) { return &v; }
Slot slotOf(bool& v) { return &v; }
template <Record R>
Slot slotOf(R& r) {
    return RecordRef{&r, &Schema<R>::type};
}
template <class T>
Slot slotOf(List<T>& l);

template <class T>
constexpr std::string_view typeName() {
    if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else
        return Schema<T>::type.name;
}

template <class T>
struct ListOps {
    static List<T>& of(void* p) { return *static_cast<List<T>*>(p); }
    static const List<T>& of(const void* p) { return *static_cast<const List<T>*>(p); }
    static bool present(const void* p) { return of(p).has_value(); }
    static size_t size(const void* p) { return of(p) ? of(p)->size() : 0; }
    static Slot at(void* p, size_t i) { return slotOf((*of(p))[i]); }
    static void makeAbsent(void* p) { of(p).reset(); }
    static void makeEmpty(void* p) { of(p).emplace(); }
    static Slot append(void* p) { return slotOf(of(p)->emplace_back()); }
    static constexpr ListType type{typeName<T>(), present, size, at, makeAbsent, makeEmpty, append};
};

template <class T>
Slot slotOf(List<T>& l) {
    return ListRef{&l, &ListOps<T>::type};
}

template <class R, class F>
R ownerOf(F R::*);

template <auto member>
Slot field(void* record) {
    using Owner = decltype(ownerOf(member));
    return slotOf(static_cast<Owner*>(record)->*member);
}

template <auto member>
Slot amount(void* record) {
    using Owner = decltype(ownerOf(member));
    return Amount{&(static_cast<Owner*>(record)->*member)};
}

// ---- Loaded form ----

template <>
struct Schema<CertKeyPair> {
    static constexpr FieldDef fields[] = {
        {"CertFile", "cert", field<&CertKeyPair::CertFile>},
        {"KeyFile", "key", field<&CertKeyPair::KeyFile>},
        {"CertPem", "cert_pem", field<&CertKeyPair::CertPem>},
        {"KeyPem", "key_pem", field<&CertKeyPair::KeyPem>},
        {"Passphrase", "passphrase", field<&CertKeyPair::Passphrase>},
    };
    static constexpr RecordType type{"CertKeyPair", fields};
};

template <>
struct Schema<CertItem> {
    static constexpr FieldDef fields[] = {
        {"CertFile", "cert", field<&CertItem::CertFile>},
        {"CertPem", "cert_pem", field<&CertItem::CertPem>},
    };
    static constexpr RecordType type{"CertItem", fields};
};

template <>
struct Schema<TCPListen> {
    static constexpr FieldDef fields[] = {
        {"Addr", "address", field<&TCPListen::Addr>},
        {"Port", "port", field<&TCPListen::Port>},
        {"Certs", "certs", field<&TCPListen::Certs>},
        {"ClientAuth", "client-auth", field<&TCPListen::ClientAuth>},
        {"ClientVerify", "client-verify", field<&TCPListen::ClientVerify>},
        {"CACerts", "ca", field<&TCPListen::CACerts>},
        {"CADatas", "ca_pem", field<&TCPListen::CADatas>},
        {"Custom", "custom", field<&TCPListen::Custom>},
        {"HandshakeTimeout", "handshake-timeout", amount<&TCPListen::HandshakeTimeout>, true},
        {"MaxConnections", "max-connections", amount<&TCPListen::MaxConnections>, true},
        {"KeepAlive", "keepalive", amount<&TCPListen::KeepAlive>, true},
        {"ProxyProtocol", "proxy-protocol", field<&TCPListen::ProxyProtocol>, true},
        {"Descriptor", "descriptor", amount<&TCPListen::Descriptor>, true},
    };
    static constexpr RecordType type{"TCPListen", fields};
};

template <>
struct Schema<TCPConnect> {
    static constexpr FieldDef fields[] = {
        {"Addr", "address", field<&TCPConnect::Addr>},
        {"Port", "port", field<&TCPConnect::Port>},
        {"Timeout", "timeout", field<&TCPConnect::Timeout>},
        {"ConnectTLS", "tls", field<&TCPConnect::ConnectTLS>},
        {"ServerName", "server-name", field<&TCPConnect::ServerName>},
        {"Certs", "certs", field<&TCPConnect::Certs>},
        {"ServerVerify", "server-verify", field<&TCPConnect::ServerVerify>},
        {"CACerts", "ca", field<&TCPConnect::CACerts>},
        {"CADatas", "ca_pem", field<&TCPConnect::CADatas>},
        {"Custom", "custom", field<&TCPConnect::Custom>},
        {"IdleTimeout", "idle-timeout", amount<&TCPConnect::IdleTimeout>, true},
        {"KeepAlive", "keepalive", amount<&TCPConnect::KeepAlive>, true},
        {"ProxyProtocol", "proxy-protocol", field<&TCPConnect::ProxyProtocol>, true},
    };
    static constexpr RecordType type{"TCPConnect", fields};
};

template <>
struct Schema<Tunnel> {
    static constexpr FieldDef fields[] = {
        {"Listen", "listen", field<&Tunnel::Listen>},
        {"Connect", "connect", field<&Tunnel::Connect>},
    };
    static constexpr RecordType type{"Tunnel", fields};
};

template <>
struct Schema<Config> {
    static constexpr FieldDef fields[] = {
        {"User", "user", field<&Config::User>},
        {"Group", "group", field<&Config::Group>},
        {"Tunnels", "tunnels", field<&Config::Tunnels>},
        {"Takeover", "takeover", field<&Config::Takeover>, true},
        {"DrainTimeout", "drain-timeout", amount<&Config::DrainTimeout>, true},
        {"Control", "control", field<&Config::Control>, true},
        {"Ready", "ready", amount<&Config::Ready>, true},
    };
    static constexpr RecordType type{"Config", fields};
};

// ---- File form: the same keys without the PEM text; messages name the types as the loaded form does ----

template <>
struct Schema<FileCertKeyPair> {
    static constexpr FieldDef fields[] = {
        {"CertFile", "cert", field<&FileCertKeyPair::CertFile>},
        {"KeyFile", "key", field<&FileCertKeyPair::KeyFile>},
        {"Passphrase", "passphrase", field<&FileCertKeyPair::Passphrase>},
    };
    static constexpr RecordType type{"CertKeyPair", fields};
};

template <>
struct Schema<FileTCPListen> {
    static constexpr FieldDef fields[] = {
        {"Addr", "address", field<&FileTCPListen::Addr>},
        {"Port", "port", field<&FileTCPListen::Port>},
        {"Certs", "certs", field<&FileTCPListen::Certs>},
        {"ClientAuth", "client-auth", field<&FileTCPListen::ClientAuth>},
        {"ClientVerify", "client-verify", field<&FileTCPListen::ClientVerify>},
        {"CACerts", "ca", field<&FileTCPListen::CACerts>},
        {"Custom", "custom", field<&FileTCPListen::Custom>},
        {"HandshakeTimeout", "handshake-timeout", amount<&FileTCPListen::HandshakeTimeout>, true},
        {"MaxConnections", "max-connections", amount<&FileTCPListen::MaxConnections>, true},
        {"KeepAlive", "keepalive", amount<&FileTCPListen::KeepAlive>, true},
        {"ProxyProtocol", "proxy-protocol", field<&FileTCPListen::ProxyProtocol>, true},
    };
    static constexpr RecordType type{"TCPListen", fields};
};

template <>
struct Schema<FileTCPConnect> {
    static constexpr FieldDef fields[] = {
        {"Addr", "address", field<&FileTCPConnect::Addr>},
        {"Port", "port", field<&FileTCPConnect::Port>},
        {"Timeout", "timeout", field<&FileTCPConnect::Timeout>},
        {"ConnectTLS", "tls", field<&FileTCPConnect::ConnectTLS>},
        {"ServerName", "server-name", field<&FileTCPConnect::ServerName>},
        {"Certs", "certs", field<&FileTCPConnect::Certs>},
        {"ServerVerify", "server-verify", field<&FileTCPConnect::ServerVerify>},
        {"CACerts", "ca", field<&FileTCPConnect::CACerts>},
        {"Custom", "custom", field<&FileTCPConnect::Custom>},
        {"IdleTimeout", "idle-timeout", amount<&FileTCPConnect::IdleTimeout>, true},
        {"KeepAlive", "keepalive", amount<&FileTCPConnect::KeepAlive>, true},
        {"ProxyProtocol", "proxy-protocol", field<&FileTCPConnect::ProxyProtocol>, true},
    };
    static constexpr RecordType type{"TCPConnect", fields};
};

template <>
struct Schema<FileTunnel> {
    static constexpr FieldDef fields[] = {
        {"Listen", "listen", field<&FileTunnel::Listen>},
        {"Connect", "connect", field<&FileTunnel::Connect>},
    };
    static constexpr RecordType type{"Tunnel", fields};
};

template <>
struct Schema<FileConfig> {
    static constexpr FieldDef fields[] = {
        {"User", "user", field<&FileConfig::User>},
        {"Group", "group", field<&FileConfig::Group>},
        {"Tunnels", "tunnels", field<&FileConfig::Tunnels>},
        {"Takeover", "takeover", field<&FileConfig::Takeover>, true},
        {"DrainTimeout", "drain-timeout", amount<&FileConfig::DrainTimeout>, true},
    };
    static constexpr RecordType type{"Config", fields};
};

// ---- Decoding ----

std::string typeOf(const Slot& s) {
    if (std::holds_alternative<std::string*>(s)) return "string";
    if (std::holds_alternative<int32_t*>(s)) return "int";
    if (std::holds_alternative<Amount>(s)) return "non-negative int";
    if (std::holds_alternative<bool*>(s)) return "bool";
    if (auto* r = std::get_if<RecordRef>(&s)) return std::string(r->type->name);
    if (auto* l = std::get_if<ListRef>(&s)) return "list of " + std::string(l->type->element);
    return "nothing";
}

const FieldDef* findField(const RecordType& type, std::string_view key) {
    for (const FieldDef& f : type.fields)
        if (f.key == key) return &f;
    for (const FieldDef& f : type.fields)
        if (equalFold(f.key, key)) return &f;
    return nullptr;
}

// Receives the parser's events in document order and stores each value into the slot it names.
// After the first type mismatch it stores nothing more but lets the parser go on, so that a syntax
// error anywhere in the text is still the error reported.
class Decoder {
public:
    explicit Decoder(Slot root) : root_(root) {}

    Status result() const { return syntax_ ? syntax_ : mismatch_; }

    bool null() {
        if (idle()) return true;
        Slot s = target();
        if (auto* l = std::get_if<ListRef>(&s)) l->type->makeAbsent(l->list);
        return true;
    }
    bool boolean(bool v) {
        return store("bool", [&](Slot& s) { return assign<bool>(s, v); });
    }
    bool number_integer(int64_t v) { return integer(v >= INT32_MIN && v <= INT32_MAX, v, std::to_string(v)); }
    bool number_unsigned(uint64_t v) { return integer(v <= INT32_MAX, static_cast<int64_t>(v), std::to_string(v)); }
    bool number_float(double, const std::string& text) {
        return store("number " + text, [](Slot&) { return false; });
    }
    bool string(std::string& v) {
        return store("string", [&](Slot& s) { return assign<std::string>(s, std::move(v)); });
    }
    bool binary(nlohmann::json::binary_t&) { return true; }

    bool start_object(size_t) {
        return open("object", [&](Slot& s) {
            if (!std::holds_alternative<RecordRef>(s)) return false;
            frames_.push_back({s});
            return true;
        });
    }
    bool key(std::string& k) {
        if (idle()) return true;
        Frame& f = frames_.back();
        const auto& record = std::get<RecordRef>(f.container);
        const FieldDef* def = findField(*record.type, k);
        f.key = k;
        f.def = def;
        f.fieldKey = def ? def->key : std::string_view{};
        f.pending = def ? def->slot(record.record) : Slot{};
        return true;
    }
    bool end_object() { return close(); }

    bool start_array(size_t) {
        return open("array", [&](Slot& s) {
            auto* l = std::get_if<ListRef>(&s);
            if (!l) return false;
            l->type->makeEmpty(l->list);
            frames_.push_back({s});
            return true;
        });
    }
    bool end_array() { return close(); }

    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The library's text opens with its own exception tag; the position and the reason follow.
        std::string_view what = e.what();
        size_t tag = what.find("] ");
        syntax_ = Error(std::string(tag == std::string_view::npos ? what : what.substr(tag + 2)));
        return false;
    }

private:
    struct Frame {
        Slot container;                 // a record or a list
        Slot pending;                   // record: the field that the last key named
        std::string key;                // record: the last key as written
        std::string_view fieldKey;      // record: the JSON key of that field
        const FieldDef* def = nullptr;  // record: that field
        size_t elements = 0;            // list: elements so far
    };

    // Nothing is stored after a mismatch or inside a value that goes nowhere.
    bool idle() const { return mismatch_ || skipDepth_ > 0; }

    // The slot that the next value fills.
    Slot target() {
        if (frames_.empty()) return root_;
        Frame& f = frames_.back();
        if (auto* l = std::get_if<ListRef>(&f.container)) {
            ++f.elements;
            return l->type->append(l->list);
        }
        return f.pending;
    }

    template <class T, class V>
    static bool assign(Slot& s, V&& v) {
        auto* p = std::get_if<T*>(&s);
        if (p) **p = std::forward<V>(v);
        return p != nullptr;
    }

    bool integer(bool fits, int64_t v, const std::string& text) {
        return store("number " + text, [&](Slot& s) {
            if (auto* a = std::get_if<Amount>(&s)) {
                if (fits && v >= 0) *a->value = static_cast<int32_t>(v);
                return fits && v >= 0;
            }
            return fits && assign<int32_t>(s, static_cast<int32_t>(v));
        });
    }

    template <class Put>
    bool store(const std::string& what, Put put) {
        if (idle()) return true;
        Slot s = target();
        if (!std::holds_alternative<std::monostate>(s) && !put(s)) mismatch(what, s);
        return true;
    }

    template <class Push>
    bool open(const std::string& what, Push push) {
        if (mismatch_) return true;
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        Slot s = target();
        if (std::holds_alternative<std::monostate>(s))
            skipDepth_ = 1;
        else if (!push(s))
            mismatch(what, s);
        return true;
    }

    bool close() {
        if (mismatch_) return true;
        if (skipDepth_ > 0)
            --skipDepth_;
        else
            frames_.pop_back();
        return true;
    }

    void mismatch(const std::string& what, const Slot& s) {
        if (frames_.empty()) {
            mismatch_ = Error(Format("cannot decode %s into a value of type %s", {what, typeOf(s)}));
            return;
        }
        std::string path;
        const std::string* key = nullptr;
        for (const Frame& f : frames_) {
            if (std::holds_alternative<ListRef>(f.container)) {
                path += "[" + std::to_string(f.elements - 1) + "]";
                continue;
            }
            if (!path.empty()) path += '.';
            path += f.fieldKey;
            key = &f.key;
        }
        mismatch_ = Error(Format("cannot decode %s into field %q (%s) of type %s", {what, *key, path, typeOf(s)}));
    }

    Slot root_;
    std::vector<Frame> frames_;
    size_t skipDepth_ = 0;
    Status mismatch_;
    Status syntax_;
};

Status decode(std::string_view json, Slot root) {
    Decoder d(root);
    nlohmann::json::sax_parse(json.begin(), json.end(), &d);
    return d.result();
}

// ---- Encoding and the fallback text form ----

bool isZero(const Slot& s) {
    if (auto* p = std::get_if<std::string*>(&s)) return (*p)->empty();
    if (auto* n = std::get_if<int32_t*>(&s)) return **n == 0;
    if (auto* a = std::get_if<Amount>(&s)) return *a->value == 0;
    if (auto* b = std::get_if<bool*>(&s)) return !**b;
    if (auto* l = std::get_if<ListRef>(&s)) return !l->type->present(l->list);
    return false;
}

void encode(const Slot& s, std::string& out) {
    if (auto* p = std::get_if<std::string*>(&s)) {
        out += json::jsonString(**p);
    } else if (auto* n = std::get_if<int32_t*>(&s)) {
        out += std::to_string(**n);
    } else if (auto* a = std::get_if<Amount>(&s)) {
        out += std::to_string(*a->value);
    } else if (auto* b = std::get_if<bool*>(&s)) {
        out += **b ? "true" : "false";
    } else if (auto* r = std::get_if<RecordRef>(&s)) {
        out += '{';
        bool first = true;
        for (const FieldDef& f : r->type->fields) {
            Slot value = f.slot(r->record);
            if (f.onlyWhenSet && isZero(value)) continue;
            if (!first) out += ',';
            first = false;
            out += json::jsonString(f.key);
            out += ':';
            encode(value, out);
        }
        out += '}';
    } else if (auto* l = std::get_if<ListRef>(&s)) {
        if (!l->type->present(l->list)) {
            out += "null";
            return;
        }
        out += '[';
        for (size_t i = 0; i < l->type->size(l->list); ++i) {
            if (i > 0) out += ',';
            encode(l->type->at(l->list, i), out);
        }
        out += ']';
    }
}

// Slots hand out writable pointers; encoding only reads through them.
template <class R>
std::string encodeRecord(const R& record) {
    std::string out;
    encode(slotOf(const_cast<R&>(record)), out);
    return out;
}

// Indented JSON. The encoding is always one valid JSON value, so laying it out cannot fail, and the
// field-named form that would stand in for a failure is never needed.
template <class R>
std::string textForm(const R& record) {
    std::string compact = encodeRecord(record);
    Result<std::string> indented = json::indentJson(compact, "", "    ");
    return indented ? std::move(indented).value() : compact;
}

}  // namespace

Status decodeJson(std::string_view json, Config& into) { return decode(json, slotOf(into)); }
Status decodeJson(std::string_view json, FileConfig& into) { return decode(json, slotOf(into)); }

std::string encodeJson(const Config& c) { return encodeRecord(c); }
std::string encodeJson(const FileConfig& c) { return encodeRecord(c); }

std::string Config::String() const { return textForm(*this); }
std::string FileConfig::String() const { return textForm(*this); }

}  // namespace vq::model
