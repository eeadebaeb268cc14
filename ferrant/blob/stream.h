// Reading helpers shared by the part calculators: a read buffer that can hand back what a decoder
// did not use, the end-of-stream errors, and exact-length reads that feed a digest on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "commons/base/error.h"
#include "commons/crypto/sha256.h"
#include "commons/io/reader.h"

namespace ferrant::blob {

// The stream ended where a record should start ("EOF") or inside one ("unexpected EOF").
inline const commons::ErrorKind kEOF{"EOF", commons::Code::kOutOfRange};
inline const commons::ErrorKind kUnexpectedEOF{"unexpected EOF", commons::Code::kDataLoss};
commons::Error EOFError();
commons::Error UnexpectedEOFError();

inline constexpr size_t kReadBufferSize = 4096;

// A read buffer in front of a source. Fill and Consume expose the buffer itself, so a decoder can
// take bytes from it and leave the rest for the next reader: nothing it did not use is lost.
// After the source ended or failed it is not read again; the end or the error repeats.
class BufferedReader : public commons::io::Reader {
 public:
  explicit BufferedReader(commons::io::Reader& source, size_t size = kReadBufferSize);

  // Buffered bytes first; a large read into an empty buffer goes to the source directly.
  commons::Result<size_t> Read(std::span<char> buf) override;
  // The buffered bytes not consumed yet, reading the source once when there are none. Empty
  // only at the end of the stream.
  commons::Result<std::span<const char>> Fill();
  // Reads the source once more even though bytes are buffered, keeping those bytes (moved to the
  // front) ahead of the new ones, and gives all unconsumed bytes: a decoder that may have read a
  // few bytes past its end can leave them for the next reader. No more bytes than before means
  // the end of the stream (or a buffer already full).
  commons::Result<std::span<const char>> FillMore();
  // Marks n of the bytes Fill gave as used (n at most their count).
  void Consume(size_t n);
  // Forgets the buffered bytes and any end or error seen, for a source that starts over.
  void Reset();
  size_t BufferSize() const { return buf_.size(); }

 private:
  commons::io::Reader& source_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<commons::Error> err_;
};

// `stream` itself when it already is a BufferedReader with at least `size` bytes of buffer,
// else a new one over it, kept alive by `holder`.
BufferedReader& Buffered(commons::io::Reader& stream, std::unique_ptr<BufferedReader>& holder,
                         size_t size = kReadBufferSize);

// Reads exactly out.size() bytes and adds them to `digest`. The stream ending before the first
// byte gives EOFError, after it UnexpectedEOFError; other failures come back as they are.
commons::Status ReadFullHashed(BufferedReader& r, commons::crypto::primitives::Sha256& digest,
                               std::span<char> out);
// Adds exactly n bytes of the stream to `digest`; the stream ending first gives EOFError.
commons::Status CopyNHashed(BufferedReader& r, commons::crypto::primitives::Sha256& digest,
                            int64_t n);
// Adds everything up to the end of the stream to `digest` and gives the count.
commons::Result<int64_t> CopyAllHashed(BufferedReader& r,
                                       commons::crypto::primitives::Sha256& digest);

}  // namespace ferrant::blob
