// What a store tells about a stored file for serving it in pieces: its size, its SHA-256 and the
// CRC-32 and size of every 2 MiB piece, and byte ranges of its content.
//
// Three stores stand behind these interfaces. PieceRetriever is implemented by ferrant's blob
// stores and read by the tracker's piece cache; PieceRetrieverConsumer by the peer's local store
// and the tracker's piece cache (TrackerPieceRetrieverConsumer), and read by piece serving.
//
// Threads: every implementation is called from many gRPC calls at once (metadata requests and up
// to the serving pool's size of piece transfers) and guards its own state. A FileInfo handed out
// may be shared by the store and several callers at once: everyone treats it as read-only (hence
// FileInfoPtr points to const). A PieceProcessor runs on the task that runs FileInfoByPath, one
// piece after another. A returned stream belongs to the caller, who reads it from one task and
// closes it (or destroys it, which closes it).
//
// Errors: every operation reports failure by its error alone and then gives no data; a short read
// is no error here (the receiver's size check catches it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/io/reader.h"

namespace p2p::common::pieces {

// Files are served in pieces of this many bytes; the last piece may be shorter.
inline constexpr int64_t kPieceSize = 2097152;
// A piece checksum takes this many bytes wherever it is stored or sent.
inline constexpr int Crc32Size = 4;

// Piece arithmetic. Sizes and piece numbers come from outside (reports, peer lists), so negative
// ones are refused rather than treated as empty; nothing outside a bitfield is ever written.
// Piece i is bit (i mod 8) of byte (i div 8), least significant bit first.
struct PiecesAndBytes {
  int64_t Pieces = 0;  // ceiling of size / kPieceSize
  int64_t Bytes = 0;   // length of a complete bitfield: ceiling of Pieces / 8

  bool operator==(const PiecesAndBytes&) const = default;
};
commons::Result<PiecesAndBytes> NumberOfPiecesAndBytes(int64_t size);
commons::Result<int64_t> CountPiecesIn(int64_t size);
// A complete bitfield with the bits of every piece set and the bits past the last piece clear.
// Sizes come from peers' reports, so, as for IncreaseBitfieldIfNeeded, `pieceLimit` bounds the
// piece count: a size of more pieces is refused before anything is allocated.
commons::Result<std::vector<uint8_t>> FullBitfieldForSize(int64_t size, int64_t pieceLimit);
int64_t CountOneBitsInBytes(std::span<const uint8_t> bitfield);
// Grows `bitfield` (zero-filled) until it holds `pieceNumber`; leaves it alone when it already
// does. `pieceLimit` is the bound the caller knows (the piece count when the size is known): a
// piece number outside [0, pieceLimit) is refused before anything is allocated.
commons::Status IncreaseBitfieldIfNeeded(std::vector<uint8_t>& bitfield, int64_t pieceNumber,
                                         int64_t pieceLimit);
// Sets the piece's bit; false (and no write) for a negative piece or one past the bitfield.
bool SetBitInByte(std::span<uint8_t> bitfield, int64_t pieceNumber);

struct MetaPiece {
  std::array<uint8_t, 4> Checksum{};  // CRC-32 (IEEE) of the piece, little-endian
  int64_t Size = 0;

  bool operator==(const MetaPiece&) const = default;
};

struct FileInfo {
  int64_t Size = 0;
  std::vector<uint8_t> Checksum;    // SHA-256 of the whole file, 32 bytes
  std::map<int, MetaPiece> Pieces;  // by piece number
};

using FileInfoPtr = std::shared_ptr<const FileInfo>;

// A byte range of a stored file, end exclusive (JSON: {"start": n, "end": n}).
struct BlobPart {
  int64_t Start = 0;
  int64_t End = 0;

  bool operator==(const BlobPart&) const = default;
};

// Called for every piece read, in piece order, on the reading task: the file's SHA-256 (32 bytes),
// the piece number, its MetaPiece and a private copy of its bytes. The processor keeps the bytes
// by moving them out; a buffer it leaves goes back to the caller, who may read the next piece into
// it, so nothing may point into it after the call.
using PieceProcessor = std::function<void(std::span<const uint8_t> fileChecksum, int pieceNumber,
                                          const MetaPiece& meta, std::string&& pieceBytes)>;

// A stream that holds a resource (a file, a connection) until closed. Close is idempotent in
// effect: a second call releases nothing and may report an error; destruction closes too.
class ReadCloser : public commons::io::Reader {
 public:
  virtual commons::Status Close() = 0;
};

using ReadCloserPtr = std::unique_ptr<ReadCloser>;

class PieceRetriever {
 public:
  virtual ~PieceRetriever() = default;

  // The file information of a repository path; the processor (may be empty) sees every piece as
  // it is read. A null FileInfoPtr with no error means the store has no information to give.
  virtual commons::Result<FileInfoPtr> FileInfoByPath(const commons::Context& ctx,
                                                      std::string_view repoPath,
                                                      const PieceProcessor& processor) = 0;
  // The bytes of the ranges back to back, in list order. `checksum` is the file's SHA-256 in
  // lower-case hexadecimal; stores may ignore the path.
  virtual commons::Result<ReadCloserPtr> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::string_view checksum, std::string_view repoPath,
      std::span<const BlobPart> parts) = 0;
};

// Names given to a consumer have passed the path sanitiser (sanitize_wrapper::Path).
class PieceRetrieverConsumer {
 public:
  virtual ~PieceRetrieverConsumer() = default;

  // What the holder knows of the file; a holder that does not know the name returns an error
  // (its text reaches the remote caller). Without an error the FileInfoPtr is not null.
  virtual commons::Result<FileInfoPtr> FileInfoByFilename(const commons::Context& ctx,
                                                          std::string_view name) = 0;
  // The bytes of the parts joined in list order, End - Start bytes each. `checksum` is the
  // Checksum of the FileInfo that FileInfoByFilename gave for the same name (raw, maybe empty).
  // Piece serving asks for exactly one part: one whole piece.
  virtual commons::Result<std::string> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::span<const uint8_t> checksum, std::string_view name,
      std::span<const BlobPart> parts) = 0;
  // The same for one part, read straight into `out` (room for End - Start bytes): the number of
  // bytes read. Nothing (the default) when the store has no such read; the caller then uses
  // GetBinaryPartsByPathOrChecksum.
  virtual commons::Result<std::optional<size_t>> ReadPartInto(const commons::Context&,
                                                              std::span<const uint8_t>,
                                                              std::string_view, const BlobPart&,
                                                              std::span<char>) {
    return std::optional<size_t>();
  }
};

// Held while a file's information is computed for the first time. A caller that must not act on
// a file still in that computation locks it and releases it at once.
using FileInfoLockHandle = std::shared_ptr<std::mutex>;

class TrackerPieceRetrieverConsumer : public PieceRetrieverConsumer {
 public:
  // The lock of the holder's entry for the name; null when there is no entry.
  virtual FileInfoLockHandle FileInfoLock(const commons::Context& ctx, std::string_view name) = 0;
};

// The CRC-32 (IEEE, as zlib and gzip compute it) of the bytes. The two-argument form goes on
// from the CRC-32 of the bytes before: CalcCrc32(CalcCrc32(a), b) == CalcCrc32(a + b), so a store
// can compute it on the same pass as the SHA-256.
uint32_t CalcCrc32(uint32_t previous, std::span<const char> bytes);
inline uint32_t CalcCrc32(uint32_t previous, std::string_view bytes) {
  return CalcCrc32(previous, std::span<const char>(bytes.data(), bytes.size()));
}
inline uint32_t CalcCrc32(std::span<const char> bytes) { return CalcCrc32(0, bytes); }
inline uint32_t CalcCrc32(std::string_view bytes) { return CalcCrc32(0, bytes); }
inline uint32_t CalcCrc32(const std::string& bytes) { return CalcCrc32(std::string_view(bytes)); }
// The four bytes of a CRC-32, least significant first.
std::array<uint8_t, 4> Crc32Bytes(uint32_t crc);
// The MetaPiece of one piece's bytes.
MetaPiece NewMetaPiece(std::span<const char> bytes);

}  // namespace p2p::common::pieces
