// The SHA-256 and size of a work file that is filled piece by piece, computed mostly while the
// pieces arrive: the stretch from byte 0 up to the first gap (the prefix) is hashed from each
// piece's own bytes as it is written, pieces written earlier are read back once the prefix reaches
// them, and the final check reads only what lies beyond the prefix. The result equals that of a
// full read of the file: a write inside the prefix or a cut below its end makes the final check
// start again from byte 0.
//
//   WorkFileHasher hasher;
//   hasher.Written(n, bytes, file, 4);        // after each piece written and recorded
//   auto sums = hasher.Finish(file);          // sums->Checksum (32 bytes), sums->Size
//
// Not thread-safe: one hasher belongs to the one task that writes the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "commons/base/error.h"
#include "commons/crypto/sha256.h"
#include "commons/io/reader_at.h"

namespace p2p::client::peer::download {

class WorkFileHasher {
 public:
  struct Sums {
    std::vector<uint8_t> Checksum;  // raw SHA-256
    int64_t Size = 0;
  };

  // Piece `piece` of `size` bytes lies in the file already (an earlier batch wrote it).
  void Held(int64_t piece, int64_t size);
  // Piece `piece` has just been written with `bytes`. Reads back at most `readBack` pieces written
  // earlier that now continue the prefix (a failed read leaves them to Finish).
  void Written(int64_t piece, std::span<const char> bytes, const commons::io::ReaderAt& file,
               int readBack);
  // The file was cut to `size` bytes.
  void Truncated(int64_t size);
  // Hashes the file from the end of the prefix to the end of the file. A read error is returned.
  commons::Result<Sums> Finish(const commons::io::ReaderAt& file);

  // Bytes hashed so far from byte 0.
  int64_t PrefixBytes() const { return broken_ ? 0 : prefix_; }

 private:
  void Extend(std::span<const char> bytes);
  // Whether `bytes` read from `file` at `offset` filled all of `into`.
  bool ReadInto(const commons::io::ReaderAt& file, int64_t offset, std::span<char> into);
  std::span<char> Buffer();

  commons::crypto::primitives::Sha256 sha_;
  int64_t prefix_ = 0;
  bool broken_ = false;
  std::map<int64_t, int64_t> ahead_;  // pieces in the file beyond the prefix: index -> size
  std::unique_ptr<char[]> buffer_;
};

}  // namespace p2p::client::peer::download
