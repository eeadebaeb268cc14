// Blob stores: where ferrant reads the blobs it replicates and stores the blobs it rebuilds.
// Blobs are addressed by their checksum, the SHA-256 of their content in hexadecimal; a stored
// blob also has a repository path ("<repository key>/<path in the repository>").
//
// Two stores, chosen once at start-up: DepotryBlobStore reaches Depotry's storage through its
// REST API over an HTTP client; FileBlobStore keeps one file per blob, named by its checksum, in a
// local folder that it does not create. A BlobStore is also the PieceRetriever of the embedded
// tracker.
//
// Outside input is checked before it is used: a checksum that is not 64 hexadecimal digits
// (kBadChecksum), or a repository path that the path checker refuses (kBadRepoPath), fails before
// any URL or file name is built from it.
//
// Thread safety: a store is used by many tasks at once and keeps no mutable state. A returned
// stream belongs to the caller, who reads it from one task and closes it (or destroys it).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/common/pieces/piece.h"

namespace ferrant::config {
class DepoConfig;
}
namespace ferrant::httpclient {
class HttpClient;
}

namespace ferrant::store {

using p2p::common::pieces::BlobPart;
using p2p::common::pieces::FileInfo;
using p2p::common::pieces::FileInfoPtr;
using p2p::common::pieces::PieceProcessor;
using p2p::common::pieces::ReadCloser;
using p2p::common::pieces::ReadCloserPtr;

inline const commons::ErrorKind kBadChecksum{"bad checksum", commons::Code::kInvalidArgument};
inline const commons::ErrorKind kBadRepoPath{"bad repository path",
                                             commons::Code::kInvalidArgument};
// A byte range that cannot be read (a negative start).
inline const commons::ErrorKind kBadRange{"bad range", commons::Code::kOutOfRange};
// A reply of Depotry's storage that is not what it should be.
inline const commons::ErrorKind kBadStorageReply{"bad storage reply", commons::Code::kDataLoss};

// What StoreBinary may do with the local file it is given.
enum class SourceFile {
  // The caller keeps the file: the store copies it and leaves it as it was.
  kKeep,
  // The caller hands the file over and deletes whatever is left of it afterwards: the store may
  // move it into place instead of copying it (then the file is gone from its path). A moved file
  // is not read again, so the caller vouches that its content has the checksum.
  kHandOver,
};

class BlobStore : public p2p::common::pieces::PieceRetriever {
 public:
  // FileInfoByPath (PieceRetriever): the blob's size, SHA-256 and the CRC-32 of every 2 MiB
  // piece, the processor seeing every piece in order. FileBlobStore gives null and no error.

  // The whole blob as a stream.
  virtual commons::Result<ReadCloserPtr> GetBinary(const commons::Context& ctx,
                                                   std::string_view checksum) = 0;
  // The bytes of the ranges (end exclusive) back to back, in list order. A range that reaches
  // past the end of the blob gives the bytes that exist.
  virtual commons::Result<ReadCloserPtr> GetBinaryParts(const commons::Context& ctx,
                                                        std::string_view checksum,
                                                        std::span<const BlobPart> parts) = 0;
  // GetBinaryPartsByPathOrChecksum (PieceRetriever): GetBinaryParts; the path is not used.

  // The blob as a local file open for reading, when the store keeps it in one, so that a reader
  // of many ranges takes them with pread instead of a stream; none (an empty descriptor) when
  // the store holds no such file.
  virtual commons::Result<commons::osutil::UniqueFd> OpenLocalFile(std::string_view checksum) {
    (void)checksum;
    return commons::osutil::UniqueFd();
  }

  // Stores the content of the local file as the blob. DepotryBlobStore uploads it to the
  // repository path (the checksum is only checked); FileBlobStore writes it under the checksum
  // (the path is not used), never leaving an incomplete file under the blob's name, and refuses
  // copied content whose SHA-256 is not the checksum.
  virtual commons::Status StoreBinary(const commons::Context& ctx, std::string_view checksum,
                                      std::string_view repoPath, const std::string& localPath,
                                      SourceFile source) = 0;
};

using BlobStorePtr = std::unique_ptr<BlobStore>;

// Over Depotry's REST API at the connection settings' base URL, with their access token, both read
// anew for every request; a 401 or 403 reloads the settings once and sends once more. Both
// collaborators must outlive the store.
BlobStorePtr NewDepotryBlobStore(config::DepoConfig& depoConfig, httpclient::HttpClient& client);

// Over the folder `basePath`; the blob with checksum C is the file basePath + "/" + C. Removes the
// temporary files that stores killed while storing left there; those of living stores stay.
BlobStorePtr NewFileBlobStore(std::string basePath);

// Ok when the text is a SHA-256 in hexadecimal (64 hexadecimal digits, either case).
commons::Status CheckChecksum(std::string_view checksum);

}  // namespace ferrant::store
