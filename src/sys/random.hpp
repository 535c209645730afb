// Random numbers from the system's cryptographic source.
#pragma once

#include <cstdint>

#include "base/result.hpp"

namespace vq::sys {

// A uniformly random unsigned 32-bit number, unpredictable to other processes.
Result<uint32_t> randomUint32();

}  // namespace vq::sys
