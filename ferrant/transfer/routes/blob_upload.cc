#include "ferrant/transfer/routes/blob_upload.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "ferrant/blob/parts_json.h"
#include "ferrant/log/logger.h"
#include "ferrant/store/repo_path.h"
#include "ferrant/transfer/receiving/assemble.h"
#include "ferrant/transfer/receiving/tx_folder.h"
#include "ferrant/transfer/receiving/tx_lock.h"
#include "ferrant/transfer/stream/stream.h"
#include "ferrant/transfer/txid.h"
#include "ferrant/utils/json_lenient.h"
#include "ferrant/utils/recover.h"

namespace ferrant::transfer {
namespace {

using commons::Errorf;
using commons::Result;
using commons::Status;
using commons::Unexpected;
using nlohmann::json;
using nlohmann::ordered_json;
using platform::http::Request;
using platform::http::ResponseWriter;

Status ReadBlobInfo(const json& object, std::string_view name, blob::BlobInfo& out) {
  const json* v = utils::JsonMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  auto info = blob::BlobInfoFromJsonValue(*v);
  if (!info) return Unexpected(info.error());
  out = std::move(*info);
  return {};
}

Status CheckBlobInfo(const blob::BlobInfo& info, std::string_view name) {
  if (!info.Parts) {
    return Unexpected(Errorf(commons::kinds::kInvalidArgument, "%s carries no parts", name));
  }
  const auto& list = info.Parts->PartsList;
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto s = store::CheckChecksum(list[i]->Checksum); !s) {
      return Unexpected(
          Errorf(commons::kinds::kInvalidArgument, "part %d of %s: %w", i, name, s.error()));
    }
  }
  return {};
}

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

constexpr std::string_view kStoredMessage = "Successfully stored file";

void RemoveTxFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) log::Warnf("Failed to remove transaction dir '%s': %v", folder, ec.message());
}

bool WasStored(const TransferService& svc, const std::string& id, const FinishUploadRequest& req) {
  auto stored = svc.storedTxs->Get(id);
  return stored && stored->checksum == req.NewVersionBi.Checksum && stored->path == req.Path;
}

// Assembly, storing and clean-up of one accepted request, under the transaction's exclusive lock;
// fills the final record.
void RunBlobUpload(const TransferService& svc, const std::string& id,
                   const FinishUploadRequest& req, const std::string& folder, BasicResp& resp) {
  const auto assembleStart = std::chrono::steady_clock::now();
  auto rebuilt = Assemble(svc.ctx, req.NewVersionBi, req.ExistingVersionBi, *svc.blobStore, folder);
  if (!rebuilt) {
    log::Errorf("Failed to assemble file on blob upload request: %v\n", rebuilt.error());
    resp.Error = "Failed to assemble file";
    return;
  }
  log::Infof("Assemble took %d millis\n", MillisSince(assembleStart));

  const auto storeStart = std::chrono::steady_clock::now();
  auto stored = svc.blobStore->StoreBinary(svc.ctx, req.NewVersionBi.Checksum, req.Path, *rebuilt,
                                           store::SourceFile::kHandOver);
  if (!stored) {
    log::Errorf("Failed to store file on blob upload request: %v\n", stored.error());
    resp.Error = "Failed to store file on blob upload request";
    return;
  }
  log::Infof("Upload of assembled file to depotry took %d millis\n", MillisSince(storeStart));
  // Before the lock goes: a call waiting behind this one must find it.
  svc.storedTxs->Add(id, StoredTx{req.NewVersionBi.Checksum, req.Path});

  // The fs store moves the file away; then there is nothing left to remove.
  if (::unlink(rebuilt->c_str()) != 0 && errno != ENOENT) {
    log::Warnf("Failed to remove temporary reassembled file '%s': %v", *rebuilt,
               commons::osutil::ErrnoText(errno));
  }
  RemoveTxFolder(folder);
  resp.Message = kStoredMessage;
  log::Debugf("blob upload request done with response: %s", resp.Message);
}

// Fills the final record of an accepted request.
void FinishBlobUpload(const TransferService& svc, const std::string& id,
                      const FinishUploadRequest& req, const std::string& folder, BasicResp& resp) {
  // A resume whose blob is stored already waits for nothing; one that overlaps the call still
  // running waits for it, then looks again.
  std::optional<TxLocks::Guard> owner;
  if (!WasStored(svc, id, req)) owner.emplace(svc.txLocks->Lock(id));
  if (!WasStored(svc, id, req)) {
    RunBlobUpload(svc, id, req, folder, resp);
    return;
  }
  log::Infof("Blob of transaction %s was stored already", id);
  // What uploads of a resume left behind, unless someone is using it right now.
  if (!owner) owner = svc.txLocks->TryLock(id);
  if (owner) RemoveTxFolder(folder);
  resp.Message = kStoredMessage;
}

void HandleBlobUpload(const TransferService& svc, Request& r, ResponseWriter& w) {
  const std::string id = r.HeaderValue(kTxidHeader);
  if (id.empty()) {
    log::Errorf("Transaction ID header missing from request. url: %s", r.Target());
    return w.SetStatus(400);
  }
  if (auto s = assertTxid(id); !s) {
    log::Errorf("Refused blob upload request: %v", s.error());
    return w.SetStatus(400);
  }
  const std::string folder = TxFolderPath(svc.txDir, id);

  auto body = utils::ReadJsonBody(r.Body());
  auto req = body ? FinishUploadRequestFromJson(*body)
                  : Result<FinishUploadRequest>(Unexpected(body.error()));
  body = std::string();  // the decoded record is all that is needed from here on
  if (!req) {
    log::Errorf("Failed to decode FinishUploadRequest msg for transaction %s: %v", id, req.error());
    return w.SetStatus(400);
  }
  if (auto s = CheckFinishUploadRequest(*req); !s) {
    log::Errorf("Refused FinishUploadRequest msg for transaction %s: %v", id, s.error());
    return w.SetStatus(400);
  }
  // The Depotry store PUTs to this path with ferrant's own token.
  if (auto s = store::CheckRepoPath(req->Path); !s) {
    log::Errorf("Refused FinishUploadRequest msg for transaction %s: %v", id, s.error());
    return w.SetStatus(400);
  }
  log::Infof("Finished getting file parts, starting BlobUpload for %s", req->Path);

  ChunkEncondingHandlerImpl stream(1, w);
  stream.KeepAlive();
  BasicResp resp;
  try {
    // After the stream started: a call waiting for an earlier one keeps its caller alive.
    FinishBlobUpload(svc, id, *req, folder, resp);
  } catch (...) {
    utils::RecoverFromPanic();
    if (resp.Message.empty()) resp.Error = "Failed to assemble file";
  }
  stream.WriteResponse(resp);
}

}  // namespace

std::string ToJson(const FinishUploadRequest& request) {
  ordered_json out = ordered_json::object();
  out["new_version_bi"] = blob::ToJsonValue(request.NewVersionBi);
  out["existing_version_bi"] = blob::ToJsonValue(request.ExistingVersionBi);
  out["path"] = request.Path;
  out["delegate_token"] = request.DelegateToken;
  return utils::DumpJson(out);
}

Result<FinishUploadRequest> FinishUploadRequestFromJson(std::string_view text) {
  auto value = utils::ParseFirstJsonValue(text);
  if (!value) return Unexpected(value.error());
  FinishUploadRequest req;
  if (value->is_null()) return req;
  if (auto s = utils::CheckJsonObject(*value, "FinishUploadRequest"); !s) {
    return Unexpected(s.error());
  }
  if (auto s = ReadBlobInfo(*value, "new_version_bi", req.NewVersionBi); !s) {
    return Unexpected(s.error());
  }
  if (auto s = ReadBlobInfo(*value, "existing_version_bi", req.ExistingVersionBi); !s) {
    return Unexpected(s.error());
  }
  if (auto s = utils::ReadJsonString(*value, "path", "FinishUploadRequest.path", req.Path); !s) {
    return Unexpected(s.error());
  }
  if (auto s = utils::ReadJsonString(*value, "delegate_token", "FinishUploadRequest.delegate_token",
                                     req.DelegateToken);
      !s) {
    return Unexpected(s.error());
  }
  return req;
}

Status CheckFinishUploadRequest(const FinishUploadRequest& request) {
  if (auto s = CheckBlobInfo(request.NewVersionBi, "new_version_bi"); !s) return s;
  return CheckBlobInfo(request.ExistingVersionBi, "existing_version_bi");
}

platform::http::Handler OnBlobUpload(TransferServicePtr svc) {
  return [svc = std::move(svc)](Request& r, ResponseWriter& w) { HandleBlobUpload(*svc, r, w); };
}

}  // namespace ferrant::transfer
