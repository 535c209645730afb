// The allocator's hold on memory.
#include "sys/memory.hpp"

#include "platform.h"

#if VQ_HAVE_M_ARENA_MAX || VQ_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif

namespace vq {

void limitAllocatorArenas(int arenas) {
#if VQ_HAVE_M_ARENA_MAX
    mallopt(M_ARENA_MAX, arenas);
#else
    (void)arenas;
#endif
}

bool allocatorKeepsFreedMemory() { return VQ_HAVE_MALLOC_TRIM != 0; }

void giveFreedMemoryBack() {
#if VQ_HAVE_MALLOC_TRIM
    malloc_trim(0);
#endif
}

}  // namespace vq
