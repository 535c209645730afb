// Fuzzes the PROXY protocol header reader, whose input comes from anyone who can connect, and holds it
// to what the connection's reading relies on: a header found Complete is Partial at every shorter cut
// (so reading it in pieces never refuses it), a Partial length exceeds what was given, and what is read
// writes back to a header that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const vq::tunnel::ProxyRead r = vq::tunnel::readProxyHeader(input);
    using State = vq::tunnel::ProxyRead::State;
    if (r.state == State::Partial && r.length != 0 && r.length <= size) std::abort();
    if (r.state != State::Complete) return 0;
    if (r.length == 0 || r.length > size) std::abort();
    for (size_t cut = 0; cut < r.length; ++cut)
        if (vq::tunnel::readProxyHeader(input.substr(0, cut)).state != State::Partial) std::abort();
    for (int version : {1, 2}) {
        const vq::tunnel::ProxyRead back = vq::tunnel::readProxyHeader(vq::tunnel::writeProxyHeader(version, r.header));
        if (back.state != State::Complete) std::abort();
        if (version == 2 && back.header != r.header) std::abort();
        if (version == 1 && back.header.addresses != r.header.addresses) std::abort();
    }
    return 0;
}
