// Memory for large allocations on transparent huge pages, kept for reuse once released.
//
// A program whose large buffers are many and short-lived or freshly filled (2 MiB pieces) pays
// for every 4 KiB page it touches for the first time; on a virtual machine each such fault can
// cost tens of microseconds. Blocks from here start on a 2 MiB boundary and ask the kernel for
// huge pages, so a 2 MiB piece costs one fault, and a released block is handed out again instead
// of being returned to the system.
//
// A program opts in by routing its global operator new and delete through NewBlock and
// DeleteBlock (see ferrant's main.cc); nothing else changes. Sanitizer builds keep their own
// allocator.
//
// Threads: every function is safe for concurrent use.
#pragma once

#include <cstddef>

namespace commons::memory {

// Requests of at least this many bytes are served by whole mappings.
inline constexpr size_t kLargeBlockMin = size_t{2} << 20;
// Released large blocks kept for reuse, in bytes; beyond it they go back to the system.
inline constexpr size_t kIdleLargeBytesCap = size_t{128} << 20;

// A block of `size` bytes (>= kLargeBlockMin) aligned to 2 MiB; null when the system has no
// memory for it.
void* AllocateLargeBlock(size_t size);

// Takes back a block of AllocateLargeBlock; false (and nothing done) for any pointer that is not
// 2 MiB aligned, so the caller frees such a pointer its own way.
bool ReleaseLargeBlock(void* p) noexcept;

// Bytes of released blocks held for reuse.
size_t IdleLargeBytes() noexcept;
// Gives every block held for reuse back to the system.
void DropIdleLargeBlocks() noexcept;

// What a replaced global operator new does: large requests from AllocateLargeBlock, the rest
// from malloc (never at a 2 MiB boundary, so DeleteBlock tells them apart by address alone);
// the new-handler loop and std::bad_alloc as the standard asks.
void* NewBlock(size_t size);
// What the matching operator delete does; null is ignored.
void DeleteBlock(void* p) noexcept;

}  // namespace commons::memory
