// CA pools from PEM text and the pin check over raw certificate bytes.
#include <gtest/gtest.h>

#include "support/certs.hpp"
#include "tls/pem.hpp"
#include "tls/pin.hpp"
#include "tls/pool.hpp"

namespace vq::tls {
namespace {

using vqtest::testPki;

// Two tests feed PEM text and raw certificate bytes from one shared test PKI to the pool loader
// and to the pin check. The loader appends to the caller's vector and returns how many
// certificates that call added. The pin check looks for presented DER among the blocks of the
// pinned PEM items; its Status is empty on a match and otherwise carries the text the caller
// passed in.
TEST(Pool, OnlyHeaderlessCertificateBlocksThatParseCount) {
    const auto& pki = testPki();
    std::string withHeader = pemEncode({"CERTIFICATE", {{"Note", "x"}}, pki.root.certDer()});
    // Of the six blocks only the first and the last count: the key has another type, withHeader
    // has a header, the fourth does not parse and the fifth has another label over the root's
    // bytes. Ending on a good block shows that rejected ones do not stop the scan.
    std::string text = "CA bundle\n" + pki.root.certPem() + pki.server.keyPkcs8Pem() + withHeader +
                       pemEncode({"CERTIFICATE", {}, "not DER"}) +
                       pemEncode({"TRUSTED CERTIFICATE", {}, pki.root.certDer()}) + pki.intermediate.certPem();
    std::vector<X509Ptr> certs;
    EXPECT_EQ(appendPemCertificates(text, certs), 2u);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(X509_cmp(certs[0].get(), pki.root.x509()), 0);
    EXPECT_EQ(X509_cmp(certs[1].get(), pki.intermediate.x509()), 0);
    EXPECT_EQ(appendPemCertificates(pki.server.keyPkcs8Pem() + withHeader, certs), 0u);
    EXPECT_EQ(appendPemCertificates("", certs), 0u);
}

TEST(Pin, PassesWhenAPresentedCertificateEqualsAPinnedBlock) {
    const auto& pki = testPki();
    const std::string server = pki.server.certDer(), client = pki.client.certDer();
    const std::string intermediate = pki.intermediate.certDer();
    // Any block type counts, and so does a block with headers: only the bytes are compared.
    const std::string pinnedOddly = pemEncode({"WHATEVER", {{"H", "v"}}, intermediate});
    const std::string fail = "Failed to verify client certificate";
    struct Case {
        const char* name;
        // The views borrow from the strings declared around the table, which must outlive it.
        std::vector<std::string_view> presented;
        std::vector<std::string_view> pinned;
        bool pass;
    };
    const std::string rootPem = pki.root.certPem(), serverPem = pki.server.certPem();
    const std::string bundle = rootPem + "text\n" + serverPem;
    const Case cases[] = {
        {"leaf pinned", {server}, {serverPem}, true},
        {"second presented pinned in second item", {server, intermediate}, {rootPem, "no PEM here", pinnedOddly}, true},
        {"pinned in a later block of an item", {server}, {bundle}, true},
        {"nothing pinned matches", {client, intermediate}, {rootPem, serverPem}, false},
        {"nothing presented", {}, {serverPem}, false},
        {"no items", {server}, {}, false},
        {"a prefix is not equal", {std::string_view(server).substr(0, server.size() - 1)}, {serverPem}, false},
    };
    for (const Case& c : cases) {
        Status err = verifyPinnedCerts(c.presented, c.pinned, fail);
        EXPECT_EQ(!err, c.pass) << c.name;
        // A pass has no error to read, so fail is then compared with itself.
        EXPECT_EQ(err ? err->text() : fail, fail) << c.name;
    }
}

}  // namespace
}  // namespace vq::tls
