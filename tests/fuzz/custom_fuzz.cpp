// Fuzz target: parse arbitrary custom TLS settings strings, check that the parse depends on the
// string alone, and configure real server and client contexts with what parses.
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls/custom.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vq::initCipherSuiteNames();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vq::TlsSettings first, again;
    vq::Status failed = vq::applyCustom(text, first);
    vq::Status failedAgain = vq::applyCustom(text, again);
    if (failed != failedAgain || !(first == again)) std::abort();
    if (failed) return 0;
    for (bool server : {true, false}) {
        vq::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
        if (!ctx) std::abort();
        (void)vq::applyToContext(ctx.get(), first, server);
    }
    return 0;
}
