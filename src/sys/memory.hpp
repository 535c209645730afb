// The allocator's hold on freed memory, and giving it back.
#pragma once

namespace vq::sys {

// Whether the allocator keeps freed memory until it is asked to give it back. OpenBSD's returns
// freed pages by itself.
bool allocatorKeepsFreedMemory();

// Gives the allocator's freed pages back to the system, from every arena; nothing where the allocator
// does that by itself.
void giveFreedMemoryBack();

}  // namespace vq::sys
