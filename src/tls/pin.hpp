// The pin check: a peer passes when one of the certificates it presented equals a pinned PEM block.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vq::tls {

// Succeeds when a presented certificate (raw DER, in the order the peer sent them) has exactly the bytes of
// the content of some PEM block, of any type, in one of the pinned texts; otherwise fails with failureText.
// The texts are decoded anew on every call: nothing is kept between calls.
Status verifyPinnedCerts(const std::vector<std::string_view>& presentedDer,
                         const std::vector<std::string_view>& pinnedPem, std::string_view failureText);

}  // namespace vq::tls
