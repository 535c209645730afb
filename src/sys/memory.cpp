// The allocator's hold on freed memory.
#include "sys/memory.hpp"

#include "platform.h"

#if VQ_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif

namespace vq::sys {

bool allocatorKeepsFreedMemory() { return VQ_HAVE_MALLOC_TRIM != 0; }

void giveFreedMemoryBack() {
#if VQ_HAVE_MALLOC_TRIM
    malloc_trim(0);
#endif
}

}  // namespace vq::sys
