// Fuzzes applyCustom with arbitrary settings strings, and the context configuration of what it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/custom.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vq::tls::initCipherSuiteNames();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view custom(reinterpret_cast<const char*>(data), size);
    vq::tls::TlsSettings first, second;
    vq::Status err = vq::tls::applyCustom(custom, first);
    // The same string gives the same result every time: nothing is kept between calls.
    if (vq::tls::applyCustom(custom, second) != err || !(first == second)) __builtin_trap();
    if (err && err->text().empty()) __builtin_trap();

    for (bool server : {true, false}) {
        vq::tls::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
        if (ctx) (void)vq::tls::applyToContext(ctx.get(), first, server);
    }
    return 0;
}
