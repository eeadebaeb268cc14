// The sending side of a replication: Upload sends a target ferrant the parts of a new blob
// version that the target cannot take from the version it already holds, then asks it to rebuild
// and store the blob.
//
//   auto out = Upload(svc.ctx, txid, "http://target:8048", "Bearer " + delegate, newBi,
//                     existingBi, *svc.blobStore, "repo/path", stream.Progress(), "2",
//                     8000000);
//   if (!out.status) ... out.txid names the transaction to resume with ...
//
// Requests to the target, each sent once and ended by `ctx`: with a caller's id, GET
// <url>/api/v1/existing/parts (internal client, a control call); one POST per batch to
// <url>/api/v2/bulk/upload/blob (a non-empty target version) or <url>/api/v1/bulk/upload/blob, its
// body streamed from the blob store with no declared length; last, POST <url>/api/v1/upload/blob,
// whose streamed reply ends with the target's final record, silent while the target rebuilds the
// blob (no stall limit on it). Bulk and finish requests go through the external client, which
// exists only once the registration with Depotry succeeded; before that Upload fails at once.
//
// Thread safety: Upload may run on any number of tasks at once; it holds no state between calls.
// It blocks its caller for the whole transfer (the finish call lasts as long as the target's
// reassembly) and runs up to Config::MaxParallelParts batch requests beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "ferrant/blob/parts.h"
#include "ferrant/store/blob_store.h"

namespace ferrant::transfer {

struct Config {
  // Batch uploads running at once; below 1 counts as 1.
  int MaxParallelParts = 12;
};

Config DefaultConfig();

// What Upload ends with: on success the new version's size; on failure the error. `txid` is the
// transaction used so far (on failure, the one to resume with), empty only when none was made.
struct UploadResult {
  int64_t size = 0;
  std::string txid;
  commons::Status status;
};

// `targetToken` is the whole Authorization value ("Bearer <delegate token>"). Counts of bytes the
// target holds go into `progress` as they are done: first the bytes it takes from its own store,
// then each sent batch; they add up to the new version's size on success. Each sent batch also
// posts a DOWNLOAD traffic event with `ctx`.
UploadResult Upload(const commons::Context& ctx, std::string_view txid, std::string_view targetUrl,
                    std::string_view targetToken, const blob::BlobInfo& newVersion,
                    const blob::BlobInfo& existingVersion, store::BlobStore& blobStore,
                    std::string_view path, commons::Channel<int64_t> progress,
                    std::string_view targetVersion, int64_t budget,
                    const Config& config = DefaultConfig());

// "<sha256>-<random UUID v4, lower case>", 101 characters.
commons::Result<std::string> GenerateTxId(std::string_view checksum);

// The first IPv4 address of the URL's host, for traffic records. On failure, the text to use
// instead (the URL when it does not parse, else the host) together with the error.
struct IpFromUrl {
  std::string ip;
  std::optional<commons::Error> err;
};
IpFromUrl GetIpFromUrl(std::string_view url);

// The target's base URL joined with a request path: one "/" between them, also when the base
// ends with one.
std::string JoinTargetUrl(std::string_view base, std::string_view path);

// Consecutive parts sent in one request. `closedAt` is the part at which the walk closed the
// batch: the one opening the next batch, or the batch's own last part at the end of the list.
struct Batch {
  std::vector<blob::PartPtr> parts;
  blob::PartPtr closedAt;
};

// Cuts the parts to send into batches: a batch grows until the sum of its counted parts reaches
// `budget` or the list ends, where the first batch counts every part and later ones all but
// their opening part. A budget of 0 or less gives one part per batch. No batch is empty.
std::vector<Batch> CutBatches(const std::vector<blob::PartPtr>& parts, int64_t budget);

}  // namespace ferrant::transfer
