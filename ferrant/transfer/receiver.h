// The receiving side of a transfer: bulk part uploads into the transaction folder, and the task
// that removes abandoned transactions.
//
// Both bulk routes take "X-Tvcop-Txid" (checked before anything else; 400 with an empty body when
// refused) and answer 200, 400 or 500 with an empty body:
//   v1: "X-Multi-Upload-Sizes" "10,20", "X-Multi-Upload-Checksums" "<sha>,<sha>",
//       "X-Multi-Upload-Path" "repo/path"; body: the parts back to back.
//   v2: "X-Multi-Upload-Meta-Size" N; body: N bytes of {"sizes":[…],"checksums":[…],"path":"…"}
//       (at most kMaxBulkMetaSize), then the parts back to back.
// Nothing touches the disk before the id and the lists passed their checks. Each request that got
// that far posts one UPLOAD traffic event with the bytes it stored (after a failure only when
// some were). The parts are received as bulk_upload.h describes.
//
// Thread safety: the handlers serve any number of requests at once, also on one transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "ferrant/transfer/service.h"
#include "platform/http/router.h"

namespace ferrant::transfer {

// "/api/v1/bulk/upload/blob"
platform::http::Handler OnBulkPartUpload(TransferServicePtr svc);
// "/api/v2/bulk/upload/blob"
platform::http::Handler OnBulkPartUploadV2(TransferServicePtr svc);

// Starts the clean-up task of the transaction root with the configuration's interval and age
// (ferrant.txDir.cleanUpIntervalSecs, cleanUpAgeSecs): a detached task that makes its first pass
// one interval after the start, then one every interval, until the service's context ends. With
// an interval of 0 or less it makes no pass.
void StartTxDirCleanup(TransferServicePtr svc);

// One pass: removes every entry of `txDir` (folder or file, with all below it) whose modification
// time is at least `ageSecs` before `now`.
void CleanTxDir(const std::string& txDir, int64_t ageSecs,
                std::chrono::system_clock::time_point now);

// The clean-up loop, with its waiting and its clock given, so that tests need no real time.
// `sleep` waits the interval and returns false once `ctx` ended. Returns when `ctx` ends, or at
// once when `intervalSecs` is not above 0.
using CleanupSleep = std::function<bool(const commons::Context& ctx, commons::Duration d)>;
using CleanupClock = std::function<std::chrono::system_clock::time_point()>;
void RunTxDirCleanup(const commons::Context& ctx, const std::string& txDir, int64_t intervalSecs,
                     int64_t ageSecs, const CleanupSleep& sleep, const CleanupClock& now);

}  // namespace ferrant::transfer
