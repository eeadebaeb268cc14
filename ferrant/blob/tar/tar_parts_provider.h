// Parts of tar archives, cut at their entries so that an unchanged entry keeps its checksum
// wherever it moves: one part per entry (its 512-byte header block with its data padded to whole
// blocks) and one last part from the first end-of-archive block to the end of the stream.
//
// Every entry type is treated alike. A header whose magic field holds only NUL bytes is taken as
// the end of the archive. Nothing here falls back to fixed blocks: a stream that ends early or a
// size field that does not parse fails the calculation. Each entry header logs "Magic: %s" and
// the end block "Ending block: starting at %d. Copied %d bytes" at info level.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "commons/base/error.h"
#include "ferrant/blob/provider.h"

namespace ferrant::blob::tar {

inline constexpr int64_t blockSize = 512;
inline constexpr int64_t sizeOffset = 124;
inline constexpr int64_t magicOffset = 257;

// A size field that does not parse, or an entry too large to place in a 64-bit offset.
inline const commons::ErrorKind kInvalidHeader{"invalid tar header",
                                               commons::Code::kInvalidArgument};

class TarPartsProvider : public BlobPartsProvider {
 public:
  commons::Result<Parts> CalcParts(commons::io::Reader& stream) const override;
};

// Registers a TarPartsProvider for "application/x-tar".
void RegisterTarPartsProvider();

// The size field: NUL bytes trimmed from both ends; nothing left means 0; otherwise the text up to
// the first NUL must be an unsigned octal number that fits in 64 bits. A trailing space and the
// base-256 form do not parse.
commons::Result<uint64_t> parseOctal(std::span<const char> field);

// The text up to the first NUL byte (all of it when there is none).
std::string parseString(std::span<const char> field);

}  // namespace ferrant::blob::tar
