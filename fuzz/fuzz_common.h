// What both part-calculation fuzz targets check: the input is cut once whole and once delivered
// in short reads whose sizes come from the input itself; both runs must agree, and a success must
// describe the input exactly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/parts.h"

namespace fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// Read sizes from 1 to 64 bytes, taken from the input's bytes, so that header fields end up
// split across reads in every possible way as the fuzzer mutates.
inline std::vector<size_t> ReadSizes(const std::string& input) {
  std::vector<size_t> steps;
  for (size_t i = 0; i < input.size() && steps.size() < 64; i += 7) {
    steps.push_back(1 + static_cast<uint8_t>(input[i]) % 64);
  }
  if (steps.empty()) steps.push_back(1);
  return steps;
}

// Parts that start at 0, follow each other without gaps, end at the input's length and carry
// the SHA-256 of their ranges.
inline void CheckParts(const ferrant::blob::Parts& parts, const std::string& input) {
  int64_t offset = 0;
  for (const auto& p : parts.PartsList) {
    if (p->Start != offset || p->End < p->Start) Fail("parts not contiguous: " + p->String());
    offset = p->End;
  }
  if (offset != static_cast<int64_t>(input.size())) Fail("parts do not end at the input's end");
  if (!ferrant::blob::testing::ChecksumsMatchRanges(parts, input)) Fail("checksum of a range");
}

inline void CheckSame(const commons::Result<ferrant::blob::Parts>& whole,
                      const commons::Result<ferrant::blob::Parts>& pieces) {
  if (whole.has_value() != pieces.has_value()) Fail("whole and short reads disagree");
  if (whole) {
    if (whole->String() != pieces->String()) Fail("whole and short reads cut differently");
  } else if (whole.error().message() != pieces.error().message() ||
             &whole.error().kind() != &pieces.error().kind()) {
    Fail("whole and short reads fail differently: " + whole.error().message() + " / " +
         pieces.error().message());
  }
}

}  // namespace fuzz
