#include "commons/base/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

namespace commons::memory {
namespace {

constexpr size_t kHuge = size_t{2} << 20;
constexpr size_t kPage = 4096;
constexpr uint64_t kMagic = 0x6c61726765626c6bULL;

// Lies in the 4 KiB page just below a block's first byte, so the block itself keeps its 2 MiB
// alignment.
struct Header {
  uint64_t magic;
  size_t length;  // of the block, a multiple of the page size
};

Header* HeaderOf(void* block) {
  return reinterpret_cast<Header*>(static_cast<char*>(block) - kPage);
}

bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (kHuge - 1)) == 0; }

// Process-wide by nature: it stands behind operator new. Trivially constructed, so it is ready
// before any static constructor allocates.
struct IdleBlocks {
  std::mutex mu;
  std::array<void*, kIdleLargeBytesCap / kLargeBlockMin> blocks{};
  size_t count = 0;
  size_t bytes = 0;
};
constinit IdleBlocks idle;

void Unmap(void* block) {
  ::munmap(static_cast<char*>(block) - kPage, kPage + HeaderOf(block)->length);
}

void* MapBlock(size_t length) {
  // Room to place the block on a 2 MiB boundary with its header page below it.
  const size_t span = kPage + length + kHuge;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t block = (base + kPage + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t head = block - kPage;
  const uintptr_t end = block + length;
  if (head > base) ::munmap(raw, head - base);
  if (base + span > end) ::munmap(reinterpret_cast<void*>(end), base + span - end);
  // Advice only: without it the block still works, on small pages.
  (void)::madvise(reinterpret_cast<void*>(block), length, MADV_HUGEPAGE);
  auto* header = reinterpret_cast<Header*>(head);
  header->magic = kMagic;
  header->length = length;
  return reinterpret_cast<void*>(block);
}

// Storage of NewBlock's own bookkeeping, which must not come back through operator new.
template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(const MallocAllocator&, const MallocAllocator&) { return true; }
};

}  // namespace

void* AllocateLargeBlock(size_t size) {
  if (size < kLargeBlockMin || size > SIZE_MAX - 2 * kHuge) return nullptr;
  const size_t length = (size + kPage - 1) & ~(kPage - 1);
  {
    std::lock_guard lock(idle.mu);
    for (size_t i = 0; i < idle.count; ++i) {
      void* block = idle.blocks[i];
      if (HeaderOf(block)->length != length) continue;
      idle.blocks[i] = idle.blocks[--idle.count];
      idle.bytes -= length;
      return block;
    }
  }
  return MapBlock(length);
}

bool ReleaseLargeBlock(void* p) noexcept {
  if (p == nullptr || !Aligned(p)) return false;
  Header* header = HeaderOf(p);
  if (header->magic != kMagic) return false;
  {
    std::lock_guard lock(idle.mu);
    if (idle.count < idle.blocks.size() && idle.bytes + header->length <= kIdleLargeBytesCap) {
      idle.blocks[idle.count++] = p;
      idle.bytes += header->length;
      return true;
    }
  }
  Unmap(p);
  return true;
}

size_t IdleLargeBytes() noexcept {
  std::lock_guard lock(idle.mu);
  return idle.bytes;
}

void DropIdleLargeBlocks() noexcept {
  std::array<void*, std::tuple_size_v<decltype(idle.blocks)>> dropped{};
  size_t count = 0;
  {
    std::lock_guard lock(idle.mu);
    dropped = idle.blocks;
    count = idle.count;
    idle.count = 0;
    idle.bytes = 0;
  }
  for (size_t i = 0; i < count; ++i) Unmap(dropped[i]);
}

void* NewBlock(size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    void* p = size >= kLargeBlockMin ? AllocateLargeBlock(size) : nullptr;
    if (p == nullptr) {
      // DeleteBlock reads a header below every 2 MiB-aligned pointer: malloc's must never be.
      // Aligned ones stay held until another is found, so malloc cannot hand them back.
      std::vector<void*, MallocAllocator<void*>> aligned;
      p = std::malloc(size);
      while (p != nullptr && Aligned(p)) {
        aligned.push_back(p);
        p = std::malloc(size);
      }
      for (void* q : aligned) std::free(q);
    }
    if (p != nullptr) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void DeleteBlock(void* p) noexcept {
  if (p == nullptr) return;
  if (!ReleaseLargeBlock(p)) std::free(p);
}

}  // namespace commons::memory
