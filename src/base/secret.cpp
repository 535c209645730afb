// Wiping secrets from memory.
#include "base/secret.hpp"

namespace vq {

void wipe(void* bytes, size_t size) {
    // Stores through a volatile pointer are side effects the compiler must keep.
    auto* v = static_cast<volatile unsigned char*>(bytes);
    while (size--) *v++ = 0;
}

void wipe(std::string& secret) {
    wipe(secret.data(), secret.size());
    secret.clear();
}

}  // namespace vq
