// The bulk part upload routes of the receiving side: parts into the transaction folder.
//
// Both bulk routes take "X-Tvcop-Txid" (checked before anything else; 400 with an empty body when
// refused) and answer 200, 400 or 500 with an empty body:
//   v1: "X-Multi-Upload-Sizes" "10,20", "X-Multi-Upload-Checksums" "<sha>,<sha>",
//       "X-Multi-Upload-Path" "repo/path"; body: the parts back to back.
//   v2: "X-Multi-Upload-Meta-Size" N; body: N bytes of {"sizes":[…],"checksums":[…],"path":"…"}
//       (at most kMaxBulkMetaSize), then the parts back to back.
// Nothing touches the disk before the id and the lists passed their checks. Each request that got
// that far posts one UPLOAD traffic event with the bytes it stored (after a failure only when
// some were). The parts are received as receiving/part_receiver.h describes.
//
// A request that passed its checks holds its transaction shared (TxLocks) until it answers: it
// waits while a finish call of the transaction runs.
//
// Thread safety: the handlers serve any number of requests at once, also on one transaction.
#pragma once

#include <cstdint>
#include <string>

#include "commons/base/context.h"
#include "ferrant/transfer/service.h"
#include "platform/http/router.h"

namespace ferrant::transfer {

// "/api/v1/bulk/upload/blob"
platform::http::Handler OnBulkPartUpload(TransferServicePtr svc);
// "/api/v2/bulk/upload/blob"
platform::http::Handler OnBulkPartUploadV2(TransferServicePtr svc);

}  // namespace ferrant::transfer
