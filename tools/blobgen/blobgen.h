// Seeded test data for the demo and the replication benchmark: the same arguments give the same
// bytes on every run and machine, so two versions of a blob can be made apart and still share
// everything but the intended change.
//
//   WritePlain("v0.bin", 64 << 20, 7);                    // random bytes
//   EditInPlace("v0.bin", "v1.bin", 1 << 20, 5 << 20, 8);  // one run overwritten
//   ArchiveRecipe recipe{.seed = 7, .entries = 200, .entry_size = 2684354};
//   WriteZip("v0.zip", recipe, ZipLayout::kStored);
//   recipe.replace = 100; recipe.grow = 1000;                  // entry 100 new and 1,000 bytes longer
//   WriteZip("v1.zip", recipe, ZipLayout::kStored);
//
// Plain files hold random bytes (rsync and ferrant can only match them, never compress them);
// archive entries hold text-like words, so that deflate has work to do. Files are written in
// 1 MiB pieces; one archive entry is held in memory at a time. Thread safety: free functions
// without shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "commons/base/error.h"

namespace tools::blobgen {

// xoshiro256** seeded through splitmix64.
class Prng {
 public:
  explicit Prng(uint64_t seed);
  uint64_t Next();
  // Random bytes, little-endian words: the same on any host.
  void Fill(std::span<char> out);

 private:
  uint64_t s_[4];
};

// `size` bytes of space-separated words from a fixed vocabulary, skewed like natural text, with
// line breaks and numbers now and then.
std::string TextLike(uint64_t seed, size_t size);

// OUT holds `size` random bytes of `seed`.
commons::Status WritePlain(const std::string& out, int64_t size, uint64_t seed);
// OUT is IN with [offset, offset + len) overwritten by random bytes of `seed`.
commons::Status EditInPlace(const std::string& in, const std::string& out, int64_t offset,
                            int64_t len, uint64_t seed);
// OUT is IN with `count` runs of `len` random bytes written at offsets drawn from `seed`.
commons::Status EditScattered(const std::string& in, const std::string& out, int count, int64_t len,
                              uint64_t seed);
// OUT is IN with `len` random bytes of `seed` inserted before byte `offset`.
commons::Status EditInsert(const std::string& in, const std::string& out, int64_t offset,
                           int64_t len, uint64_t seed);

struct ArchiveRecipe {
  uint64_t seed = 0;
  int entries = 0;
  int64_t entry_size = 0;
  // The entry (0-based) whose content is replaced by other text `grow` bytes longer; -1: none.
  int replace = -1;
  int64_t grow = 0;
};

enum class ZipLayout {
  kStored,               // sizes and CRC in the local header
  kDeflatedDescriptors,  // deflated, sizes and CRC in a data descriptor after the data
};

// "data/entry-0042.txt"
std::string EntryName(int index);
// The content of entry `index` as the recipe makes it (the replaced entry included).
std::string EntryContent(const ArchiveRecipe& recipe, int index);

// A zip of the recipe's entries with fixed times; no zip64, so it must stay under 4 GiB.
commons::Status WriteZip(const std::string& out, const ArchiveRecipe& recipe, ZipLayout layout);
// A ustar archive of the recipe's entries, padded to whole 10,240-byte records as tar does.
commons::Status WriteTar(const std::string& out, const ArchiveRecipe& recipe);

}  // namespace tools::blobgen
