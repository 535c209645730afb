// Wiping secrets (pass phrases, decrypted keys, their PEM text) from memory once they are used.
#pragma once

#include <cstddef>
#include <string>

namespace vq {

// Overwrites the bytes with zeros in a way the compiler cannot leave out as a dead store.
void wipe(void* bytes, size_t size);

// Overwrites the text's bytes, then empties it.
void wipe(std::string& secret);

// Wipes a buffer that may hold secret bytes when the scope ends.
class ScopedWipe {
public:
    explicit ScopedWipe(std::string& secret) : secret_(secret) {}
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;
    ~ScopedWipe() { wipe(secret_); }

private:
    std::string& secret_;
};

}  // namespace vq
