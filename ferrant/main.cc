#include <cstddef>
#include <new>

#include "commons/base/context.h"
#include "commons/base/large_blocks.h"
#include "ferrant/server/ferrant.h"

// The tracker's piece cache holds hundreds of freshly filled 2 MiB pieces: large blocks on huge
// pages make filling it cost a fault per piece instead of one per 4 KiB. Sanitizers bring their
// own allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(std::size_t size) { return commons::memory::NewBlock(size); }
void operator delete(void* p) noexcept { commons::memory::DeleteBlock(p); }
void operator delete(void* p, std::size_t) noexcept { commons::memory::DeleteBlock(p); }
#endif

int main() { ferrant::server::Start(commons::Context::Background()); }
