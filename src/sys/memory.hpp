// The allocator's hold on memory: how many arenas its threads spread over, and free memory given back.
#pragma once

namespace vq {

// Lets the allocator's threads share at most `arenas` arenas. Each arena keeps the memory its threads
// freed for them alone, so a daemon of many threads otherwise holds many times its peak in free
// memory. Nothing happens where the allocator has no such setting.
void limitAllocatorArenas(int arenas);

// Whether the allocator keeps freed memory until it is asked to give it back. OpenBSD's returns
// freed pages by itself.
bool allocatorKeepsFreedMemory();

// Gives the allocator's freed pages back to the system, from every arena; nothing where the allocator
// does that by itself.
void giveFreedMemoryBack();

}  // namespace vq
