// Decoding rules, encoding layout and the text form of the configuration records.
#include "model/records.hpp"

#include <gtest/gtest.h>

#include "unit/model/print.hpp"

namespace vq::model {
namespace {

Config decoded(std::string_view json, Config start = {}) {
    Status err = decodeJson(json, start);
    EXPECT_FALSE(err) << json << ": " << err->text();
    return start;
}

std::string failure(std::string_view json) {
    Config c;
    Status err = decodeJson(json, c);
    return err ? err->text() : "no error";
}

TEST(Decode, FillsFieldsByKey) {
    struct Case {
        std::string_view json;
        Config want;
    } cases[] = {
        {"{}", {}},
        {" null ", {}},
        {R"({"user":"u","group":"g","tunnels":[]})", {.User = "u", .Group = "g", .Tunnels = std::vector<Tunnel>{}}},
        // Exact key, else the key without regard to case; client_auth is no key of ours.
        {R"({"USER":"u","Tunnels":[{"Listen":{"Address":"::1","PORT":443,"client_auth":"x","Client-Auth":"y"}}]})",
         {.User = "u", .Tunnels = std::vector<Tunnel>{{.Listen = {.Addr = "::1", .Port = 443, .ClientAuth = "y"}}}}},
        // The last member wins; unknown members are skipped whatever they hold.
        {R"({"user":"a","x":{"user":"no","y":[1,{"z":null},[true]]},"User":"b","user":"c"})", {.User = "c"}},
        {R"({"tunnels":[{"listen":{"certs":null,"ca":[]},"connect":{"ca":["a","b"],"certs":[{"cert":"c"}]}}]})",
         {.Tunnels = std::vector<Tunnel>{{.Listen = {.CACerts = std::vector<std::string>{}},
                                          .Connect = {.Certs = std::vector<CertKeyPair>{{.CertFile = "c"}},
                                                      .CACerts = std::vector<std::string>{"a", "b"}}}}}},
        {R"({"tunnels":[{"listen":{"port":-2147483648},"connect":{"port":2147483647,"timeout":-0,"tls":true}}]})",
         {.Tunnels = std::vector<Tunnel>{{.Listen = {.Port = INT32_MIN},
                                          .Connect = {.Port = INT32_MAX, .ConnectTLS = true}}}}},
        // PEM members decode into the loaded form like any other.
        {R"({"tunnels":[{"listen":{"certs":[{"cert_pem":"C","key_pem":"K","passphrase":"p"}],)"
         R"("ca_pem":[{"cert":"ca","cert_pem":"P"}]}}]})",
         {.Tunnels =
              std::vector<Tunnel>{
                  {.Listen = {.Certs = std::vector<CertKeyPair>{{.CertPem = "C", .KeyPem = "K", .Passphrase = "p"}},
                              .CADatas = std::vector<CertItem>{{.CertFile = "ca", .CertPem = "P"}}}}}}},
        {R"({"tunnels":[null,{}],"user":"\u00e9\n\u0026"})",
         {.User = "\xc3\xa9\n&", .Tunnels = std::vector<Tunnel>{{}, {}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.json), c.want) << c.json;
}

TEST(Decode, KeepsWhatNoMemberNames) {
    Config start{.User = "u", .Group = "g", .Tunnels = std::vector<Tunnel>{{}}};
    EXPECT_EQ(decoded("null", start), start);
    EXPECT_EQ(decoded(R"({"user":null,"group":"h"})", start),
              (Config{.User = "u", .Group = "h", .Tunnels = start.Tunnels}));
    EXPECT_EQ(decoded(R"({"tunnels":null})", start), (Config{.User = "u", .Group = "g"}));
    Config fresh = decoded(R"({"tunnels":[{"listen":{"port":null,"address":null}}]})");
    EXPECT_EQ(fresh.Tunnels->at(0), Tunnel{});
}

TEST(Decode, WrongTypesFailNamingKeyPathAndTypes) {
    struct Case {
        std::string_view json, want;
    } cases[] = {
        {R"({"tunnels":[{"listen":{"port":"80"}}]})",
         R"(cannot decode string into field "port" (tunnels[0].listen.port) of type int)"},
        {R"({"Tunnels":[{},{"LISTEN":{"Port":1.0}}]})",
         R"(cannot decode number 1.0 into field "Port" (tunnels[1].listen.port) of type int)"},
        {R"({"tunnels":[{"connect":{"port":1e2}}]})",
         R"(cannot decode number 1e2 into field "port" (tunnels[0].connect.port) of type int)"},
        {R"({"tunnels":[{"connect":{"timeout":4294967296}}]})",
         R"(cannot decode number 4294967296 into field "timeout" (tunnels[0].connect.timeout) of type int)"},
        {R"({"tunnels":[{"connect":{"port":2147483648}}]})",
         R"(cannot decode number 2147483648 into field "port" (tunnels[0].connect.port) of type int)"},
        {R"({"tunnels":[{"connect":{"port":-2147483649}}]})",
         R"(cannot decode number -2147483649 into field "port" (tunnels[0].connect.port) of type int)"},
        {R"({"tunnels":[{"connect":{"tls":"true"}}]})",
         R"(cannot decode string into field "tls" (tunnels[0].connect.tls) of type bool)"},
        {R"({"tunnels":[{"connect":{"tls":1}}]})",
         R"(cannot decode number 1 into field "tls" (tunnels[0].connect.tls) of type bool)"},
        {R"({"user":5})", R"(cannot decode number 5 into field "user" (user) of type string)"},
        {R"({"group":false})", R"(cannot decode bool into field "group" (group) of type string)"},
        {R"({"user":["u"]})", R"(cannot decode array into field "user" (user) of type string)"},
        {R"({"tunnels":{}})", R"(cannot decode object into field "tunnels" (tunnels) of type list of Tunnel)"},
        {R"({"tunnels":["x"]})", R"(cannot decode string into field "tunnels" (tunnels[0]) of type Tunnel)"},
        {R"({"tunnels":[{"listen":[]}]})",
         R"(cannot decode array into field "listen" (tunnels[0].listen) of type TCPListen)"},
        {R"({"tunnels":[{"listen":{"ca":["a",2]}}]})",
         R"(cannot decode number 2 into field "ca" (tunnels[0].listen.ca[1]) of type string)"},
        {R"({"tunnels":[{"connect":{"certs":[{"KEY":{}}]}}]})",
         R"(cannot decode object into field "KEY" (tunnels[0].connect.certs[0].key) of type string)"},
        {R"({"tunnels":[{"listen":{"ca_pem":"x"}}]})",
         R"(cannot decode string into field "ca_pem" (tunnels[0].listen.ca_pem) of type list of CertItem)"},
        {R"({"drain-timeout":-1})",
         R"(cannot decode number -1 into field "drain-timeout" (drain-timeout) of type non-negative int)"},
        {R"({"tunnels":[{"listen":{"Descriptor":-3}}]})",
         R"(cannot decode number -3 into field "Descriptor" (tunnels[0].listen.descriptor) of type non-negative int)"},
        {R"({"takeover":"yes"})", R"(cannot decode string into field "takeover" (takeover) of type bool)"},
        {"[]", "cannot decode array into a value of type Config"},
        {"\"x\"", "cannot decode string into a value of type Config"},
        {"7", "cannot decode number 7 into a value of type Config"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.json), c.want) << c.json;
}

// Our own settings: decoded by the same rules, never negative, 0 standing for the default.
TEST(Decode, SettingsBeyondTheDocumentedFields) {
    Config c = decoded(R"({"tunnels":[{"listen":{"Handshake-Timeout":5,"max-connections":3,"KEEPALIVE":0,)"
                       R"("Proxy-Protocol":true},"connect":{"idle-timeout":2147483647,"keepalive":30,)"
                       R"("PROXY-PROTOCOL":"v9"}}]})");
    EXPECT_EQ(c.Tunnels->at(0),
              (Tunnel{.Listen = {.HandshakeTimeout = 5, .MaxConnections = 3, .ProxyProtocol = true},
                      .Connect = {.IdleTimeout = INT32_MAX, .KeepAlive = 30, .ProxyProtocol = "v9"}}));
    struct Case {
        std::string_view json, want;
    } refused[] = {
        {R"({"tunnels":[{"listen":{"handshake-timeout":-1}}]})",
         R"(cannot decode number -1 into field "handshake-timeout" (tunnels[0].listen.handshake-timeout) of type )"
         R"(non-negative int)"},
        {R"({"tunnels":[{"listen":{"Max-Connections":-2147483648}}]})",
         R"(cannot decode number -2147483648 into field "Max-Connections" (tunnels[0].listen.max-connections) of )"
         R"(type non-negative int)"},
        {R"({"tunnels":[{"connect":{"idle-timeout":2147483648}}]})",
         R"(cannot decode number 2147483648 into field "idle-timeout" (tunnels[0].connect.idle-timeout) of type )"
         R"(non-negative int)"},
        {R"({"tunnels":[{"connect":{"keepalive":"30"}}]})",
         R"(cannot decode string into field "keepalive" (tunnels[0].connect.keepalive) of type non-negative int)"},
        {R"({"tunnels":[{"listen":{"keepalive":1.5}}]})",
         R"(cannot decode number 1.5 into field "keepalive" (tunnels[0].listen.keepalive) of type non-negative int)"},
        {R"({"tunnels":[{"listen":{"proxy-protocol":"v2"}}]})",
         R"(cannot decode string into field "proxy-protocol" (tunnels[0].listen.proxy-protocol) of type bool)"},
        {R"({"tunnels":[{"connect":{"proxy-protocol":2}}]})",
         R"(cannot decode number 2 into field "proxy-protocol" (tunnels[0].connect.proxy-protocol) of type string)"},
    };
    for (const auto& r : refused) EXPECT_EQ(failure(r.json), r.want) << r.json;
    FileConfig f;
    EXPECT_EQ(decodeJson(R"({"tunnels":[{"connect":{"idle-timeout":-5}}]})", f)->text(),
              R"(cannot decode number -5 into field "idle-timeout" (tunnels[0].connect.idle-timeout) of type )"
              R"(non-negative int)");
}

TEST(Settings, DefaultsStandInForZero) {
    EXPECT_EQ(TCPListen{}.handshakeSeconds(), 60);
    EXPECT_EQ(TCPListen{.HandshakeTimeout = 5}.handshakeSeconds(), 5);
    EXPECT_EQ(TCPListen{.HandshakeTimeout = 600}.handshakeSeconds(), 600);
    // Seconds of idleness while both directions flow, and once one has ended.
    struct Case {
        int32_t idleTimeout, flowing, halfClosed;
    } cases[] = {{0, 0, 60}, {5, 5, 5}, {60, 60, 60}, {300, 300, 60}};
    for (const auto& c : cases) {
        TCPConnect side{.IdleTimeout = c.idleTimeout};
        EXPECT_EQ(side.idleSeconds(false), c.flowing) << c.idleTimeout;
        EXPECT_EQ(side.idleSeconds(true), c.halfClosed) << c.idleTimeout;
    }
    // The header version to write: none, one of the two, or a value that names none.
    const std::pair<const char*, int> versions[] = {{"", 0},   {"v1", 1},  {"v2", 2},  {"V2", -1},
                                                    {"2", -1}, {"v3", -1}, {" v1", -1}};
    for (const auto& [text, version] : versions) EXPECT_EQ(TCPConnect{.ProxyProtocol = text}.proxyVersion(), version);
}

TEST(Decode, SyntaxErrorsFailWithThePosition) {
    for (std::string_view json : {"", "   ", "{", R"({"user":"a",})", R"({"user":"a"} x)", "{} {}", "{'a':1}",
                                  R"({"user":"\x"})", "[1,]", "tru", "{\"user\":\"a\x01\"}"}) {
        std::string text = failure(json);
        EXPECT_TRUE(text.starts_with("parse error at line 1, column ")) << json << ": " << text;
    }
    EXPECT_EQ(failure(R"({"user":"a"} x)"),
              "parse error at line 1, column 14: syntax error while parsing value - invalid literal; last read: "
              "'\"a\"} x'; expected end of input");
    // A syntax error is reported even after a value of the wrong type.
    EXPECT_TRUE(failure(R"({"user":5,)").starts_with("parse error at line 1, column 11")) << failure(R"({"user":5,)");
}

TEST(Decode, FileFormIgnoresPemMembers) {
    FileConfig f;
    Status err = decodeJson(
        R"({"tunnels":[{"listen":{"ca_pem":[{"cert":"x"}],"certs":[{"cert":"c","key_pem":"K"}]}}],"Group":"g"})", f);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(f, (FileConfig{.Group = "g",
                             .Tunnels = std::vector<FileTunnel>{
                                 {.Listen = {.Certs = std::vector<FileCertKeyPair>{{.CertFile = "c"}}}}}}));
    FileConfig g;
    EXPECT_EQ(decodeJson(R"({"tunnels":[{"connect":{"tls":"no"}}]})", g)->text(),
              R"(cannot decode string into field "tls" (tunnels[0].connect.tls) of type bool)");
}

Config fullRecord() {
    CertKeyPair pair{.CertFile = "/c.pem",
                     .KeyFile = "k.pem",
                     .CertPem = "-----BEGIN-----\nA&B<C>\n",
                     .KeyPem = "key\r\n",
                     .Passphrase = "p\"w\\"};
    return Config{
        .User = "nobody",
        .Group = "caf\xc3\xa9",
        .Tunnels =
            std::vector<Tunnel>{{.Listen = {.Addr = "0.0.0.0",
                                            .Port = 443,
                                            .Certs = std::vector<CertKeyPair>{pair},
                                            .ClientAuth = "require",
                                            .ClientVerify = "cert",
                                            .CACerts = std::vector<std::string>{"ca"},
                                            .CADatas = std::vector<CertItem>{{.CertFile = "ca", .CertPem = "P\t"}},
                                            .Custom = "x=1",
                                            .HandshakeTimeout = 10,
                                            .MaxConnections = 100,
                                            .KeepAlive = 20,
                                            .ProxyProtocol = true,
                                            .Descriptor = 7},
                                 .Connect = {.Addr = "::1",
                                             .Port = 80,
                                             .Timeout = 30,
                                             .ConnectTLS = true,
                                             .ServerName = "s",
                                             .Certs = std::vector<CertKeyPair>{},
                                             .ServerVerify = "skip",
                                             .Custom = "y",
                                             .IdleTimeout = 300,
                                             .KeepAlive = 45,
                                             .ProxyProtocol = "v2"}},
                                {}},
        .Takeover = true,
        .DrainTimeout = 30,
        .Control = "/run/c.sock",
        .Ready = 9};
}

// Fields of our own beyond the documented ones are written only when set (the second tunnel's
// listening side has no "descriptor", and the file form has no takeover).
TEST(Encode, EveryFieldInOrderCompact) {
    EXPECT_EQ(encodeJson(Config{}), R"({"user":"","group":"","tunnels":null})");
    EXPECT_EQ(encodeJson(Config{.Tunnels = std::vector<Tunnel>{}}), R"({"user":"","group":"","tunnels":[]})");
    const std::string emptyTunnel =
        R"({"listen":{"address":"","port":0,"certs":null,"client-auth":"","client-verify":"","ca":null,)"
        R"("ca_pem":null,"custom":""},"connect":{"address":"","port":0,"timeout":0,"tls":false,"server-name":"",)"
        R"("certs":null,"server-verify":"","ca":null,"ca_pem":null,"custom":""}})";
    EXPECT_EQ(
        encodeJson(fullRecord()),
        R"({"user":"nobody","group":"café","tunnels":[{"listen":{"address":"0.0.0.0","port":443,)"
        R"("certs":[{"cert":"/c.pem","key":"k.pem","cert_pem":"-----BEGIN-----\nA\u0026B\u003cC\u003e\n",)"
        R"("key_pem":"key\r\n","passphrase":"p\"w\\"}],"client-auth":"require","client-verify":"cert",)"
        R"("ca":["ca"],"ca_pem":[{"cert":"ca","cert_pem":"P\t"}],"custom":"x=1","handshake-timeout":10,)"
        R"("max-connections":100,"keepalive":20,"proxy-protocol":true,"descriptor":7},"connect":{"address":"::1",)"
        R"("port":80,"timeout":30,"tls":true,"server-name":"s","certs":[],"server-verify":"skip","ca":null,)"
        R"("ca_pem":null,"custom":"y","idle-timeout":300,"keepalive":45,"proxy-protocol":"v2"}},)" +
            emptyTunnel + R"(],"takeover":true,"drain-timeout":30,"control":"/run/c.sock","ready":9})");
    EXPECT_EQ(encodeJson(FileConfig{.DrainTimeout = 5}), R"({"user":"","group":"","tunnels":null,"drain-timeout":5})");
    FileConfig f{.User = "u", .Tunnels = std::vector<FileTunnel>{{}}};
    EXPECT_EQ(encodeJson(f),
              R"({"user":"u","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":null,"client-auth":"",)"
              R"("client-verify":"","ca":null,"custom":""},"connect":{"address":"","port":0,"timeout":0,"tls":false,)"
              R"("server-name":"","certs":null,"server-verify":"","ca":null,"custom":""}}]})");
}

TEST(Encode, SettingsOnlyWhenSetAfterTheDocumentedFields) {
    Tunnel t{.Listen = {.Custom = "c", .HandshakeTimeout = 5, .KeepAlive = 7}, .Connect = {.IdleTimeout = 9}};
    EXPECT_EQ(encodeJson(Config{.Tunnels = std::vector<Tunnel>{t}}),
              R"({"user":"","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":null,"client-auth":"",)"
              R"("client-verify":"","ca":null,"ca_pem":null,"custom":"c","handshake-timeout":5,"keepalive":7},)"
              R"("connect":{"address":"","port":0,"timeout":0,"tls":false,"server-name":"","certs":null,)"
              R"("server-verify":"","ca":null,"ca_pem":null,"custom":"","idle-timeout":9}}]})");
    FileTunnel ft{.Listen = {.MaxConnections = 3, .ProxyProtocol = true},
                  .Connect = {.Custom = "x", .KeepAlive = 1, .ProxyProtocol = "v1"}};
    EXPECT_EQ(encodeJson(FileConfig{.Tunnels = std::vector<FileTunnel>{ft}}),
              R"({"user":"","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":null,"client-auth":"",)"
              R"("client-verify":"","ca":null,"custom":"","max-connections":3,"proxy-protocol":true},"connect":{)"
              R"("address":"","port":0,"timeout":0,"tls":false,"server-name":"","certs":null,"server-verify":"",)"
              R"("ca":null,"custom":"x","keepalive":1,"proxy-protocol":"v1"}}]})");
}

TEST(Encode, RoundTripsTheLoadedForm) {
    Config original = fullRecord();
    Config back;
    Status err = decodeJson(encodeJson(original), back);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(back, original);
    EXPECT_EQ(encodeJson(decoded(R"({"tunnels":[]})")), R"({"user":"","group":"","tunnels":[]})");
    EXPECT_EQ(encodeJson(decoded(R"({"user":"x"})")), R"({"user":"x","group":"","tunnels":null})");
}

TEST(ConfigText, IndentsByFourSpaces) {
    Config c = decoded(R"({"user":"u","tunnels":[{"listen":{"ca":[]}}]})");
    EXPECT_EQ(c.String(),
              "{\n"
              "    \"user\": \"u\",\n"
              "    \"group\": \"\",\n"
              "    \"tunnels\": [\n"
              "        {\n"
              "            \"listen\": {\n"
              "                \"address\": \"\",\n"
              "                \"port\": 0,\n"
              "                \"certs\": null,\n"
              "                \"client-auth\": \"\",\n"
              "                \"client-verify\": \"\",\n"
              "                \"ca\": [],\n"
              "                \"ca_pem\": null,\n"
              "                \"custom\": \"\"\n"
              "            },\n"
              "            \"connect\": {\n"
              "                \"address\": \"\",\n"
              "                \"port\": 0,\n"
              "                \"timeout\": 0,\n"
              "                \"tls\": false,\n"
              "                \"server-name\": \"\",\n"
              "                \"certs\": null,\n"
              "                \"server-verify\": \"\",\n"
              "                \"ca\": null,\n"
              "                \"ca_pem\": null,\n"
              "                \"custom\": \"\"\n"
              "            }\n"
              "        }\n"
              "    ]\n"
              "}");
}

TEST(TunnelName, AddressesAsWritten) {
    Tunnel t{.Listen = {.Addr = "::1", .Port = 443}, .Connect = {.Addr = "10.0.0.5", .Port = 80}};
    EXPECT_EQ(t.Name(), "<::1:443 -> 10.0.0.5:80>");
}

}  // namespace
}  // namespace vq::model
