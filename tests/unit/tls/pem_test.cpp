// PEM block decoding and encoding, and the failures of legacy decryption that do not need a real key.
#include "tls/pem.hpp"

#include <gtest/gtest.h>

namespace vq::tls {
namespace {

std::vector<PemBlock> decodeAll(std::string_view text) {
    std::vector<PemBlock> blocks;
    PemReader reader(text);
    while (std::optional<PemBlock> b = reader.next()) blocks.push_back(std::move(*b));
    return blocks;
}

TEST(Pem, FirstBlockTypeHeadersAndRest) {
    const std::string text =
        "leading text\n"
        "-----BEGIN RSA PRIVATE KEY-----\n"
        "Proc-Type: 4,ENCRYPTED\n"
        "DEK-Info:  AES-128-CBC,00 \r\n"
        "\n"
        "aGVs bG8=\n"
        "-----END RSA PRIVATE KEY-----  \n"
        "tail";
    PemNext next = pemDecode(text);
    ASSERT_TRUE(next.block);
    EXPECT_EQ(next.block->type, "RSA PRIVATE KEY");
    EXPECT_EQ(next.block->headers, (std::vector<std::pair<std::string, std::string>>{{"Proc-Type", "4,ENCRYPTED"},
                                                                                     {"DEK-Info", "AES-128-CBC,00"}}));
    EXPECT_EQ(next.block->bytes, "hello");
    EXPECT_EQ(next.rest, "tail");
    EXPECT_FALSE(pemDecode(next.rest).block);
}

TEST(Pem, RepeatedHeaderCountsByItsLastValue) {
    PemBlock b{"X", {{"DEK-Info", "first"}, {"Other", "o"}, {"DEK-Info", "last"}}, ""};
    ASSERT_TRUE(b.header("DEK-Info"));
    EXPECT_EQ(*b.header("DEK-Info"), "last");
    EXPECT_EQ(b.header("dek-info"), nullptr);
}

TEST(Pem, EncodeAndDecodeAgree) {
    std::string bytes;
    for (int i = 0; i < 200; ++i) bytes += static_cast<char>(i * 7);
    for (const PemBlock& block : {PemBlock{"CERTIFICATE", {}, bytes}, PemBlock{"K", {{"A", "1"}, {"B", "x, y"}}, "ab"},
                                  PemBlock{"EMPTY", {}, ""}}) {
        std::string text = pemEncode(block);
        PemNext back = pemDecode(text);
        ASSERT_TRUE(back.block) << text;
        EXPECT_EQ(*back.block, block);
        EXPECT_EQ(back.rest, "");
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_EQ(pemDecode(crlf).block, block);
    }
    // 200 bytes are 268 base64 characters: four full lines of 64 and one of 12.
    std::vector<size_t> lengths;
    std::string text = pemEncode({"T", {}, bytes});
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) lengths.push_back(lf - at);
    EXPECT_EQ(lengths, (std::vector<size_t>{17, 64, 64, 64, 64, 12, 15}));
    EXPECT_EQ(pemEncode({"K", {{"A", "1"}}, "ab"}), "-----BEGIN K-----\nA: 1\n\nYWI=\n-----END K-----\n");
}

TEST(Pem, MalformedBlocksAreSkipped) {
    const std::string good = "-----BEGIN GOOD-----\nYWJj\n-----END GOOD-----\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"BEGIN not at line start", " -----BEGIN A-----\nYWJj\n-----END A-----\n"},
        {"type line without dashes", "-----BEGIN A----\nYWJj\n-----END A-----\n"},
        {"no END line", "-----BEGIN A-----\nYWJj\n"},
        {"END of another type", "-----BEGIN A-----\nYWJj\n-----END B-----\n"},
        {"text after END", "-----BEGIN A-----\nYWJj\n-----END A----- x\n"},
        {"character outside base64", "-----BEGIN A-----\nYW*j\n-----END A-----\n"},
        {"truncated base64", "-----BEGIN A-----\nYWJ\n-----END A-----\n"},
        {"missing padding", "-----BEGIN A-----\nYQ\n-----END A-----\n"},
        {"padding inside", "-----BEGIN A-----\nY=Jj\n-----END A-----\n"},
        {"three padding characters", "-----BEGIN A-----\nY===\n-----END A-----\n"},
        {"header after the empty line", "-----BEGIN A-----\nX: 1\n\nY: 2\nYWJj\n-----END A-----\n"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(pemDecode(c.text).block) << c.name;
        std::vector<PemBlock> blocks = decodeAll(c.text + good);
        ASSERT_EQ(blocks.size(), 1u) << c.name;
        EXPECT_EQ(blocks[0].type, "GOOD") << c.name;
    }
}

TEST(Pem, EveryBlockInOrder) {
    std::string text = "x\n" + pemEncode({"A", {}, "1"}) + "between\n" + pemEncode({"B", {{"H", "v"}}, "22"}) +
                       "-----BEGIN C-----\n-----END C-----";
    std::vector<PemBlock> blocks = decodeAll(text);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].bytes, "1");
    EXPECT_EQ(blocks[1].type, "B");
    EXPECT_EQ(blocks[2].type, "C");
    EXPECT_EQ(blocks[2].bytes, "");
}

TEST(Pem, DecryptionFailuresHaveTheirOwnTexts) {
    const std::string blocks16(32, 'x');
    struct Case {
        std::string dek, data, error;
    };
    const Case cases[] = {
        {"AES-128-CBC", blocks16, "x509: malformed DEK-Info header"},
        {"AES-128-GCM,00112233445566778899aabbccddeeff", blocks16, "x509: unknown encryption mode in DEK-Info header"},
        {"aes-128-cbc,00112233445566778899aabbccddeeff", blocks16, "x509: unknown encryption mode in DEK-Info header"},
        {"AES-128-CBC ,00112233445566778899aabbccddeeff", blocks16, "x509: unknown encryption mode in DEK-Info header"},
        {"AES-128-CBC,0011223344556677889", blocks16, "x509: malformed IV in DEK-Info header"},
        {"AES-128-CBC,zz112233445566778899aabbccddeeff", blocks16, "x509: malformed IV in DEK-Info header"},
        {"AES-128-CBC,0011223344556677", blocks16, "x509: incorrect IV size"},
        {"DES-CBC,00112233445566778899aabbccddeeff", blocks16, "x509: incorrect IV size"},
        {"DES-EDE3-CBC,", blocks16, "x509: incorrect IV size"},
        {"AES-256-CBC,00112233445566778899AABBCCDDEEFF", std::string(17, 'x'),
         "x509: encrypted PEM data is not a multiple of the block size"},
        {"DES-CBC,0011223344556677", std::string(12, 'x'),
         "x509: encrypted PEM data is not a multiple of the block size"},
        {"AES-192-CBC,00112233445566778899aabbccddeeff", "", "x509: encrypted PEM data is empty"},
    };
    for (const Case& c : cases) {
        std::string plain = "stale";
        Status err = decryptPemBlock({"RSA PRIVATE KEY", {{"DEK-Info", c.dek}}, c.data}, "pw", plain);
        ASSERT_TRUE(err) << c.dek;
        EXPECT_EQ(err->text(), c.error) << c.dek;
        EXPECT_EQ(plain, "") << c.dek;
    }
    std::string plain;
    Status err = decryptPemBlock({"RSA PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}}, blocks16}, "pw", plain);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "x509: no DEK-Info header in block");
}

}  // namespace
}  // namespace vq::tls
