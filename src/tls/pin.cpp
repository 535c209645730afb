// The pin check over raw certificate bytes.
#include "tls/pin.hpp"

#include "tls/pem.hpp"

namespace vq::tls {

Status verifyPinnedCerts(const std::vector<std::string_view>& presentedDer,
                         const std::vector<std::string_view>& pinnedPem, std::string_view failureText) {
    for (std::string_view presented : presentedDer) {
        for (std::string_view pem : pinnedPem) {
            PemReader reader(pem);
            // A reader only moves forward, so each presented certificate needs a new one to start
            // at the text's first block.
            while (std::optional<PemBlock> block = reader.next())
                if (block->bytes == presented) return std::nullopt;
        }
    }
    // Also reached when either list is empty.
    return Error(std::string(failureText));
}

}  // namespace vq::tls
