// The description of one blob version that two ferrants exchange: the SHA-256 of the whole blob
// and its parts, each a byte range with the SHA-256 of its bytes.
//
// Parts match between versions by checksum alone. A Part is immutable once built and shared by
// reference: the result of Subtract or Intersect holds the very records of its receiver. A Parts
// is built by one task and then only read; it has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrant::blob {

// Decimal, not 1 MiB: both sides must cut at the same offsets.
inline constexpr int64_t DefaultBlockSize = 1000000;

struct Part {
  std::string Checksum;  // SHA-256 of the range, 64 lower-case hex characters
  int64_t Start = 0;     // first byte of the range
  int64_t End = 0;       // one past the last byte

  // "[%d - %d] Checksum: %s"
  std::string String() const;
  std::string ToString() const { return String(); }
};

using PartPtr = std::shared_ptr<const Part>;

PartPtr MakePart(std::string checksum, int64_t start, int64_t end);

class Parts {
 public:
  // Producers append in ascending Start order, covering the blob without gaps; a decoded list
  // keeps the sender's order, which may be any. Duplicates of a checksum all stay.
  std::vector<PartPtr> PartsList;
  // For each checksum, the position in PartsList of the first part that carries it.
  std::map<std::string, int64_t, std::less<>> ChecksumsOrdinal;

  // Appends; the first occurrence of a checksum keeps its index entry.
  void AddPart(PartPtr part);
  // The part the index names for the checksum; null when there is none or the position is
  // outside the list.
  PartPtr GetPart(std::string_view checksum) const;
  // The receiver's parts whose checksum `other` lacks (Subtract) or holds (Intersect), in the
  // receiver's order, with the receiver's offsets. Both then sort the receiver's list by Start
  // (SortByStart), so they must not run while another task reads the receiver.
  Parts Subtract(const Parts& other);
  Parts Intersect(const Parts& other);
  // Sum of End - Start over the list.
  int64_t Size() const;
  // Drops the index and builds it again from the list (first occurrence wins). A received index
  // is never trusted: it could name parts the list does not hold at that position.
  void RebuildIndex();
  // Orders the list by ascending Start (stable) and, when anything moved, rebuilds the index so
  // that it names the first part of each checksum in the new order.
  void SortByStart();

  // One "\nPart#%d: %+v size: %v" per part, then "\nChecksumsOrdinal: %v\n" with the index.
  std::string String() const;
  std::string ToString() const { return String(); }

 private:
  Parts Filter(const Parts& other, bool keepFound);
};

// An empty list with room for n parts and an empty index.
Parts NewPartsWithCapacity(size_t n);
// The same with room for 50 parts; every provider starts from it.
Parts NewParts();

using PartsPtr = std::shared_ptr<Parts>;

struct BlobInfo {
  std::string Checksum;                // SHA-256 of the whole blob
  std::shared_ptr<blob::Parts> Parts;  // null when absent
  std::string Version = "1";
};

}  // namespace ferrant::blob
