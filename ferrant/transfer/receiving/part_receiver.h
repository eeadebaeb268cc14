// The pieces of the two bulk part upload routes (routes/bulk_routes.h), apart so that each can be
// tested on its own.
//
// A bulk request names its parts by parallel lists of sizes and SHA-256 checksums and carries
// their bytes back to back in the body. Each part is read exactly up to its size and streamed into
// a temporary file of its own, hashed in the same pass; no part is ever held in memory whole. Only
// a part whose digest equals its given checksum is renamed to <tx folder>/<sha256>, so a wrong part
// never gets a part's name and nothing is named from a checksum before it matched (a mismatch costs
// a write that the page cache mostly absorbs). A request's memory is bounded by the head cap and
// one kPartBufferSize buffer, whatever the sizes it declares.
//
//   PartReceiver parts(id, folder);
//   auto stored = parts.Receive(r.Body(), size, checksum);  // bytes stored, or the error
//
// Thread safety: the functions are stateless and safe from any thread; a PartReceiver belongs to
// one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/crypto/sha256.h"
#include "commons/io/reader.h"
#include "platform/http/request.h"

namespace ferrant::transfer {

class TempPart;

inline constexpr std::string_view kMultiUploadSizesHeader = "X-Multi-Upload-Sizes";
inline constexpr std::string_view kMultiUploadChecksumsHeader = "X-Multi-Upload-Checksums";
inline constexpr std::string_view kMultiUploadPathHeader = "X-Multi-Upload-Path";
inline constexpr std::string_view kMultiUploadMetaSizeHeader = "X-Multi-Upload-Meta-Size";

// The longest version 2 head read (a longer one is refused with 400).
inline constexpr int64_t kMaxBulkMetaSize = int64_t{64} << 20;
// The most parts one request may list: a valid head of that many parts exceeds the head cap.
inline constexpr size_t kMaxBulkParts = size_t{1} << 20;
// A version 2 head grows by at most this much per read of the body.
inline constexpr size_t kBulkChunkSize = size_t{1} << 20;
// A part's bytes pass from the body to its file through one buffer of this size per request: many
// concurrent uploads cost little memory, and each read still moves what one socket read brings.
inline constexpr size_t kPartBufferSize = size_t{256} << 10;

// Refusals that the routes answer with 400 (the others are 500).
inline const commons::ErrorKind kBadBulkRequest{"bad bulk request",
                                                commons::Code::kInvalidArgument};

// The head of a version 2 request: sizes[i] is the length of the part whose checksum is
// checksums[i].
struct BulkUploadMeta {
  std::vector<int64_t> Sizes;
  std::vector<std::string> Checksums;
  std::string Path;
};

// "10,20" as {10, 20}. Each piece must be a decimal 64-bit number ("+" or "-" allowed); an
// empty text is one empty piece. A piece that is no number, a negative size or more than
// kMaxBulkParts pieces are errors of kind kBadBulkRequest.
commons::Result<std::vector<int64_t>> ParseSizesHeader(std::string_view value);

// The checksums header split at every "," (an empty text gives one empty checksum).
std::vector<std::string> SplitChecksumsHeader(std::string_view value);

// Decodes a head leniently: the first JSON value counts and what follows it is ignored; keys
// match without regard to case; unknown keys are skipped; absent keys and null give empty values.
// A head that is no JSON or not such a record is an error (500 on the route); a list longer than
// kMaxBulkParts stops the decoding with an error of kind kBadBulkRequest. Decoded without a
// document tree, so the memory used stays close to the lists' own.
commons::Result<BulkUploadMeta> DecodeBulkUploadMeta(std::string_view head);

// The checks before anything touches the disk: lists of equal length, no negative size, at most
// kMaxBulkParts parts. Errors have kind kBadBulkRequest.
commons::Status ValidateBulkLists(const std::vector<int64_t>& sizes,
                                  const std::vector<std::string>& checksums);

// The caller's address for traffic records: the first X-Forwarded-For entry, trimmed, when not
// empty; else the connection's remote host.
std::string GetRemoteClientIp(const platform::http::Request& r);

// Receives the parts of one request into its transaction folder, one after another; keeps its
// buffer between parts.
class PartReceiver {
 public:
  PartReceiver(std::string id, std::string folder);
  ~PartReceiver();
  PartReceiver(const PartReceiver&) = delete;
  PartReceiver& operator=(const PartReceiver&) = delete;

  // Reads the next `size` bytes of `body` (fewer when it ends first), compares their SHA-256 with
  // `checksum` as exact text and, on a match, stores them as <folder>/<sha256>. Returns the bytes
  // stored. On any failure (already logged) nothing is left behind but earlier parts. A checksum
  // that cannot be a digest (not 64 lower-case hex digits) is a mismatch: its part is only read
  // and hashed.
  commons::Result<int64_t> Receive(commons::io::Reader& body, int64_t size,
                                   std::string_view checksum);

 private:
  // Reads and hashes the part, writing it to `file` unless that is null (the part is dropped).
  commons::Result<int64_t> ReadPart(commons::io::Reader& body, int64_t size, const TempPart* file);
  commons::Error Fail(std::string_view step, const commons::Error& cause) const;
  commons::Error Mismatch(std::string_view computed, std::string_view checksum) const;
  // Closes a part file that matched and names it by its digest; returns `got`.
  commons::Result<int64_t> Keep(TempPart& temp, const std::string& digest, int64_t got);

  std::string id_;
  std::string folder_;
  commons::crypto::primitives::Sha256 sha_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace ferrant::transfer
