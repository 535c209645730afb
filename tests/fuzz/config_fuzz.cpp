// Fuzz target: preprocess arbitrary configuration text, decode it into both record forms and check
// that what decodes survives encoding, indenting and decoding again.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/preprocess.hpp"
#include "json/writer.hpp"
#include "model/records.hpp"

namespace {

using namespace vq;

// Include lines reach only these in-memory files; every other path is reported missing, so no input
// can make the target touch the real file system.
const std::map<std::string, std::string> kFiles = {
    {"/fuzz/inc.json", "\"user\": \"included\",\n"},
    {"/fuzz/sub/tunnel.json", "{\n  \"listen\": {\"port\": 1},\n  %../loop.json\n}"},
    {"/fuzz/loop.json", "%sub/tunnel.json"},
};

Result<std::string> readMemory(const std::string& path) {
    auto it = kFiles.find(path);
    if (it == kFiles.end()) return Error("stat " + path + ": No such file or directory", ENOENT);
    return it->second;
}

template <class Record>
void decodeAndRoundTrip(std::string_view json) {
    Record first;
    if (decodeJson(json, first)) return;
    Result<std::string> indented = vq::json::indentJson(encodeJson(first), "", " ");
    if (!indented) std::abort();
    Record second;
    if (decodeJson(*indented, second) || !(second == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<std::string> json = vq::config::PreprocessJson(text, "/fuzz/config.json", readMemory);
    if (json) {
        decodeAndRoundTrip<vq::model::Config>(*json);
        decodeAndRoundTrip<vq::model::FileConfig>(*json);
    }
    decodeAndRoundTrip<vq::model::Config>(text);
    Result<std::string> indented = vq::json::indentJson(text, "", "    ");
    (void)indented;
    return 0;
}
