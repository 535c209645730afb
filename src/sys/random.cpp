// The cryptographic random source: arc4random where the C library has it, else the getrandom call.
#include "sys/random.hpp"

#include "platform.h"

#if VQ_HAVE_ARC4RANDOM
#include <stdlib.h>
#elif VQ_HAVE_GETRANDOM
#include <sys/random.h>

#include <cerrno>
#include <string>
#else
#error "no cryptographic random source found by the build checks"
#endif

namespace vq::sys {

Result<uint32_t> randomUint32() {
#if VQ_HAVE_ARC4RANDOM
    return static_cast<uint32_t>(::arc4random());
#else
    uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemError("getrandom", errno);
        got += static_cast<size_t>(n);
    }
    return value;
#endif
}

}  // namespace vq::sys
