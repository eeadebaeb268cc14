// The source side's routes: blob info, replicate, and the existing-parts query a resuming source
// sends to its target.
//
//   POST /api/v1/blobinfo/new   {"checksum","mime_type","delegate_token"}
//        200 {"blob_info":{…}}; 400 (bad body) or 404 (blob missing, unreadable or not cut)
//        with {"message":"<error>"}
//   POST /api/v1/replicate      {"url","target_version","new_version_bi","existing_version_bi",
//                                "path"}, headers X-Auth-Token-Delegate (required), X-Tvcop-Txid
//        500 empty (not such JSON); 400 text ("missing target token", a BlobInfo without parts,
//        a refused repository path); else 200 with progress records every 3 s and the final
//        ReplicateResponse record
//   GET  /api/v1/existing/parts X-Tvcop-Txid
//        400 empty (bad id); 200 {"parts_checksums":[…]|null}; 500 text (unreadable folder)
//
// The replicate transfer runs in the service's context: a caller that hangs up ends only the
// progress records. Handlers are safe to serve any number of requests at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "ferrant/blob/parts.h"
#include "ferrant/store/blob_store.h"
#include "ferrant/transfer/service.h"
#include "ferrant/transfer/stream/stream.h"
#include "platform/http/router.h"

namespace ferrant::transfer {

inline constexpr std::string_view kDelegateTokenHeader = "X-Auth-Token-Delegate";
// The byte budget of a batch when the service has no configuration.
inline constexpr int64_t kDefaultBulkSendingBytes = 8000000;

struct ReplicateRequest {
  std::string TargetUrl;      // "url"
  std::string TargetVersion;  // "target_version"
  blob::BlobInfo NewVersionBi;
  blob::BlobInfo ExistingVersionBi;
  std::string Path;
};

// Lenient: the first JSON value of the body; JSON null gives an empty request.
commons::Result<ReplicateRequest> DecodeReplicateRequest(std::string_view body);

// The replicate stream's final record:
//   {"message":"OK","bytes_transferred":<size>} or
//   {"error":"failed to upload file","file_transaction_id":"<id>"}, empty fields left out.
struct ReplicateResponse final : Resp {
  std::string Error;
  std::string Message;
  int64_t BytesTransferred = 0;
  std::string TransactionId;

  std::string GetError() const override { return Error; }
  std::string GetMessage() const override { return Message; }
  std::string Encode() const override;
  commons::Status Merge(const nlohmann::json& value) override;
};

struct CalcBlobInfoRequest {
  std::string Checksum;
  std::string MimeType;
  std::string DelegateToken;  // not read
};

commons::Result<CalcBlobInfoRequest> DecodeCalcBlobInfoRequest(std::string_view body);

// The BlobInfo of a stored blob, from one read of it. When the MIME type's provider finds an
// unsupported format (a zip entry it cannot walk), the blob is read again in fixed blocks.
commons::Result<blob::BlobInfo> calcBlobInfo(const commons::Context& ctx, store::BlobStore& store,
                                             std::string_view checksum, std::string_view mimeType);

// "/api/v1/blobinfo/new"
platform::http::Handler OnCalcBlobInfo(TransferServicePtr svc);
// "/api/v1/replicate"
platform::http::Handler OnReplicate(TransferServicePtr svc);
// "/api/v1/existing/parts"
platform::http::Handler OnExistingParts(TransferServicePtr svc);

}  // namespace ferrant::transfer
