// The last call of a transfer on the target: rebuild the new version from the uploaded and the
// shared parts, verify it, store it.
//
// "/api/v1/upload/blob", header X-Tvcop-Txid, body a FinishUploadRequest:
//   {"new_version_bi":{BlobInfo},"existing_version_bi":{BlobInfo},"path":"repo/a/b",
//    "delegate_token":""}
// Refused with 400 and an empty body before any stream: a bad id, a body that is not such a
// record, a BlobInfo without its "parts" (null or absent), a part checksum that is not 64 hex
// digits, or a path the stores refuse. Otherwise 200 and a stream that carries nothing until its
// one final record: {"message":"Successfully stored file"}, {"error":"Failed to assemble file"}
// or {"error":"Failed to store file on blob upload request"}.
//
// The work runs to its end on the service's context even when the caller hangs up. A call owns its
// transaction folder exclusively (TxLocks) from the assembly until the folder is gone, so it waits
// for the bulk uploads in flight, and a resume that overlaps a call the caller gave up on waits for
// that call. A stored blob is remembered for kStoredTxLifetime (the id with the checksum and the
// path): a later call with the same request, or one that waited for the call that stored it, does
// no work and ends with "Successfully stored file", removing what the uploads of a resume left.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "ferrant/blob/parts.h"
#include "ferrant/transfer/service.h"
#include "platform/http/router.h"

namespace ferrant::transfer {

struct FinishUploadRequest {
  blob::BlobInfo NewVersionBi;
  blob::BlobInfo ExistingVersionBi;
  std::string Path;
  std::string DelegateToken;
};

// Compact JSON, keys in declared order.
std::string ToJson(const FinishUploadRequest& request);
// Lenient: the first JSON value counts, unknown keys are ignored, absent keys and null give empty
// values (a null or absent "parts" leaves BlobInfo.Parts null), keys match without regard to case
// when no exact match exists. An error for text that is not JSON, a value that is not an object,
// or a field of the wrong type.
commons::Result<FinishUploadRequest> FinishUploadRequestFromJson(std::string_view text);
// Ok when both BlobInfos carry their parts and every part checksum is 64 hex digits.
commons::Status CheckFinishUploadRequest(const FinishUploadRequest& request);

// "/api/v1/upload/blob"
platform::http::Handler OnBlobUpload(TransferServicePtr svc);

}  // namespace ferrant::transfer
