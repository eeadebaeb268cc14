#include "ferrant/blob/parts.h"

#include <algorithm>
#include <cstdint>

#include "commons/base/format.h"

namespace ferrant::blob {

std::string Part::String() const {
  return commons::Sprintf("[%d - %d] Checksum: %s", Start, End, Checksum);
}

PartPtr MakePart(std::string checksum, int64_t start, int64_t end) {
  return std::make_shared<const Part>(Part{std::move(checksum), start, end});
}

Parts NewPartsWithCapacity(size_t n) {
  Parts parts;
  parts.PartsList.reserve(n);
  return parts;
}

Parts NewParts() { return NewPartsWithCapacity(50); }

void Parts::AddPart(PartPtr part) {
  auto position = static_cast<int64_t>(PartsList.size());
  ChecksumsOrdinal.try_emplace(part->Checksum, position);
  PartsList.push_back(std::move(part));
}

PartPtr Parts::GetPart(std::string_view checksum) const {
  auto it = ChecksumsOrdinal.find(checksum);
  if (it == ChecksumsOrdinal.end()) return nullptr;
  if (it->second < 0 || it->second >= static_cast<int64_t>(PartsList.size())) return nullptr;
  return PartsList[static_cast<size_t>(it->second)];
}

Parts Parts::Filter(const Parts& other, bool keepFound) {
  Parts result = NewPartsWithCapacity(PartsList.size());
  for (const auto& part : PartsList) {
    bool found = other.GetPart(part->Checksum) != nullptr;
    if (found == keepFound) result.AddPart(part);
  }
  SortByStart();
  return result;
}

Parts Parts::Subtract(const Parts& other) { return Filter(other, false); }

Parts Parts::Intersect(const Parts& other) { return Filter(other, true); }

int64_t Parts::Size() const {
  // Lists decoded from a request are not validated here: clamp instead of overflowing.
  __int128 size = 0;
  for (const auto& part : PartsList) size += static_cast<__int128>(part->End) - part->Start;
  return static_cast<int64_t>(std::clamp<__int128>(size, INT64_MIN, INT64_MAX));
}

void Parts::RebuildIndex() {
  ChecksumsOrdinal.clear();
  for (size_t i = 0; i < PartsList.size(); ++i) {
    ChecksumsOrdinal.try_emplace(PartsList[i]->Checksum, static_cast<int64_t>(i));
  }
}

void Parts::SortByStart() {
  auto byStart = [](const PartPtr& a, const PartPtr& b) { return a->Start < b->Start; };
  // A producer's list is already in order; only a decoded one can move.
  if (std::is_sorted(PartsList.begin(), PartsList.end(), byStart)) return;
  std::stable_sort(PartsList.begin(), PartsList.end(), byStart);
  RebuildIndex();
}

std::string Parts::String() const {
  std::string out;
  for (size_t i = 0; i < PartsList.size(); ++i) {
    const Part& part = *PartsList[i];
    out += commons::Sprintf("\nPart#%d: %+v size: %v", i, part, part.End - part.Start);
  }
  // Printed as a map with its keys in order: map[k1:v1 k2:v2].
  std::string index = "map[";
  bool first = true;
  for (const auto& [checksum, position] : ChecksumsOrdinal) {
    if (!first) index += ' ';
    first = false;
    index += commons::Sprintf("%s:%d", checksum, position);
  }
  index += ']';
  out += commons::Sprintf("\nChecksumsOrdinal: %v\n", index);
  return out;
}

}  // namespace ferrant::blob
