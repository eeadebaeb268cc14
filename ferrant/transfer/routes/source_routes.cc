#include "ferrant/transfer/routes/source_routes.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/io/reader.h"
#include "ferrant/blob/parts_json.h"
#include "ferrant/blob/provider.h"
#include "ferrant/log/logger.h"
#include "ferrant/store/binary_info_repository.h"
#include "ferrant/store/repo_path.h"
#include "ferrant/transfer/sending/sender.h"
#include "ferrant/transfer/receiving/tx_folder.h"
#include "ferrant/transfer/txid.h"
#include "ferrant/utils/json_lenient.h"

namespace ferrant::transfer {
namespace {

using commons::Errorf;
using commons::Unexpected;
using platform::http::Request;
using platform::http::ResponseWriter;

void writeJson(ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/json");
  w.SetStatus(status);
  (void)w.Write(body);
}

// The blob-info route's error reply: {"message":"<error>"}.
void writeErrorResponse(ResponseWriter& w, int status, const commons::Error& err) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["message"] = err.message();
  writeJson(w, status, utils::DumpJson(body));
}

commons::Status readBlobInfo(const nlohmann::json& object, std::string_view name,
                             blob::BlobInfo& out) {
  const nlohmann::json* member = utils::JsonMember(object, name);
  if (member == nullptr) return {};
  auto info = blob::BlobInfoFromJsonValue(*member);
  if (!info) return Unexpected(info.error());
  out = std::move(*info);
  return {};
}

// Names of the part files a transaction folder holds, in listing order; none when there is no
// such folder.
commons::Result<std::vector<std::string>> listTransactionParts(const std::string& folder) {
  auto entries = ListFolder(folder);
  if (!entries) {
    if (entries.error().Is(commons::kinds::kNotFound)) return std::vector<std::string>{};
    return Unexpected(entries.error());
  }
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    if (entry.isDir || entry.name == kReassembledName) continue;
    names.push_back(std::move(entry.name));
  }
  return names;
}

// Refusals that must come before the stream starts, so that the caller gets a status instead of
// a failed stream: a BlobInfo without parts would read as an empty blob (and so send nothing or
// everything), and a refused repository path would only fail at the target's store.
std::optional<std::string> refuseReplicateRequest(const ReplicateRequest& req) {
  if (!req.NewVersionBi.Parts) return "new_version_bi has no parts";
  if (!req.ExistingVersionBi.Parts) return "existing_version_bi has no parts";
  if (auto checked = store::CheckRepoPath(req.Path); !checked) {
    return commons::Sprintf("invalid path: %v", checked.error());
  }
  return std::nullopt;
}

}  // namespace

commons::Result<ReplicateRequest> DecodeReplicateRequest(std::string_view body) {
  auto value = utils::ParseFirstJsonValue(body);
  if (!value) return Unexpected(value.error());
  ReplicateRequest req;
  if (value->is_null()) return req;
  if (auto s = utils::CheckJsonObject(*value, "ReplicateRequest"); !s) return Unexpected(s.error());
  if (auto s = utils::ReadJsonString(*value, "url", "ReplicateRequest.url", req.TargetUrl); !s) {
    return Unexpected(s.error());
  }
  if (auto s = utils::ReadJsonString(*value, "target_version", "ReplicateRequest.target_version",
                                     req.TargetVersion);
      !s) {
    return Unexpected(s.error());
  }
  if (auto s = readBlobInfo(*value, "new_version_bi", req.NewVersionBi); !s) {
    return Unexpected(s.error());
  }
  if (auto s = readBlobInfo(*value, "existing_version_bi", req.ExistingVersionBi); !s) {
    return Unexpected(s.error());
  }
  if (auto s = utils::ReadJsonString(*value, "path", "ReplicateRequest.path", req.Path); !s) {
    return Unexpected(s.error());
  }
  return req;
}

std::string ReplicateResponse::Encode() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!Error.empty()) out["error"] = Error;
  if (!Message.empty()) out["message"] = Message;
  if (BytesTransferred != 0) out["bytes_transferred"] = BytesTransferred;
  if (!TransactionId.empty()) out["file_transaction_id"] = TransactionId;
  return utils::DumpJson(out);
}

commons::Status ReplicateResponse::Merge(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (auto s = utils::CheckJsonObject(value, "ReplicateResponse"); !s) return s;
  if (auto s = utils::ReadJsonString(value, "error", "ReplicateResponse.error", Error); !s) {
    return s;
  }
  if (auto s = utils::ReadJsonString(value, "message", "ReplicateResponse.message", Message); !s) {
    return s;
  }
  if (auto s = utils::ReadJsonInt64(value, "bytes_transferred",
                                    "ReplicateResponse.bytes_transferred", BytesTransferred);
      !s) {
    return s;
  }
  return utils::ReadJsonString(value, "file_transaction_id",
                               "ReplicateResponse.file_transaction_id", TransactionId);
}

commons::Result<CalcBlobInfoRequest> DecodeCalcBlobInfoRequest(std::string_view body) {
  auto value = utils::ParseFirstJsonValue(body);
  if (!value) return Unexpected(value.error());
  CalcBlobInfoRequest req;
  if (value->is_null()) return req;
  if (auto s = utils::CheckJsonObject(*value, "CalcBlobInfoRequest"); !s) {
    return Unexpected(s.error());
  }
  if (auto s =
          utils::ReadJsonString(*value, "checksum", "CalcBlobInfoRequest.checksum", req.Checksum);
      !s) {
    return Unexpected(s.error());
  }
  if (auto s =
          utils::ReadJsonString(*value, "mime_type", "CalcBlobInfoRequest.mime_type", req.MimeType);
      !s) {
    return Unexpected(s.error());
  }
  if (auto s = utils::ReadJsonString(*value, "delegate_token", "CalcBlobInfoRequest.delegate_token",
                                     req.DelegateToken);
      !s) {
    return Unexpected(s.error());
  }
  return req;
}

commons::Result<blob::BlobInfo> calcBlobInfo(const commons::Context& ctx, store::BlobStore& store,
                                             std::string_view checksum, std::string_view mimeType) {
  log::Infof("Calculating blob info for mime-type: %s", mimeType);
  auto stream = store.GetBinary(ctx, checksum);
  if (!stream) {
    log::Errorf("%v", stream.error());
    return Unexpected(stream.error());
  }
  blob::BlobInfoProvider provider{blob::GetBlobPartsProvider(mimeType)};
  auto info = provider.Calc(**stream);
  (void)(*stream)->Close();
  stream->reset();
  if (info) return info;
  if (!blob::IsUnsupportedFormat(info.error())) return Unexpected(info.error());

  log::Debugf("Unsupported zip format - falling back to fixed block parts");
  auto again = store.GetBinary(ctx, checksum);
  if (!again) {
    log::Errorf("%v", again.error());
    return Unexpected(again.error());
  }
  blob::BlobInfoProvider fixed{std::make_shared<blob::FixedBlockPartsProvider>()};
  auto fallback = fixed.Calc(**again);
  (void)(*again)->Close();
  return fallback;
}

platform::http::Handler OnCalcBlobInfo(TransferServicePtr svc) {
  std::shared_ptr<store::BinaryInfoRepository> repository = store::NewMockBinaryInfoRepository();
  return [svc, repository](Request& r, ResponseWriter& w) {
    log::Infof("Calculating blob info request from: %s", r.Host());
    auto body = utils::ReadJsonBody(r.Body());
    auto req = body ? DecodeCalcBlobInfoRequest(*body)
                    : commons::Result<CalcBlobInfoRequest>(Unexpected(body.error()));
    if (!req) {
      writeErrorResponse(w, 400, req.error());
      return;
    }

    std::shared_ptr<const blob::BlobInfo> found;
    if (auto cached = repository->GetBlobInfo(req->Checksum); cached) {
      found = *cached;
    } else {
      log::Errorf("ERROR could not get from database %v", cached.error());
    }
    blob::BlobInfo info;
    if (found) {
      info = *found;
    } else {
      auto computed = calcBlobInfo(r.Ctx(), *svc->blobStore, req->Checksum, req->MimeType);
      if (!computed) {
        writeErrorResponse(w, 404, computed.error());
        return;
      }
      info = std::move(*computed);
    }

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["blob_info"] = blob::ToJsonValue(info);
    std::string text = utils::DumpJson(reply);
    (void)repository->SaveBlobInfo(info);
    log::Debugf("Calc blob info done");
    if (log::ServiceLogger()->IsTraceEnabled()) {
      log::Tracef("Calc blob info done with response: %s", text);
    }
    writeJson(w, 200, text);
  };
}

platform::http::Handler OnReplicate(TransferServicePtr svc) {
  return [svc](Request& r, ResponseWriter& w) {
    auto body = utils::ReadJsonBody(r.Body());
    auto req = body ? DecodeReplicateRequest(*body)
                    : commons::Result<ReplicateRequest>(Unexpected(body.error()));
    if (!req) {
      log::Errorf("Failed to deserialize replicate request: %v\n", req.error());
      w.SetStatus(500);
      return;
    }
    log::Infof("Replicate request for: %s", req->Path);
    log::Debugf("ExistingVersionBi %s", req->ExistingVersionBi.Checksum);
    log::Debugf("NewVersionBi %s", req->NewVersionBi.Checksum);
    log::Debugf("TargetUrl %s", req->TargetUrl);

    std::string delegate = r.HeaderValue(kDelegateTokenHeader);
    if (delegate.empty()) {
      platform::http::Error(w, "missing target token", 400);
      return;
    }
    if (auto refused = refuseReplicateRequest(*req)) {
      log::Errorf("Refused replicate request for %s: %s", req->Path, *refused);
      platform::http::Error(w, *refused, 400);
      return;
    }
    std::string targetToken = "Bearer " + delegate;

    ChunkEncondingHandlerImpl stream(3, w);
    stream.KeepProgress();

    int64_t budget = kDefaultBulkSendingBytes;
    if (svc->config) budget = svc->config->GetFerrantInternalConfig().GetSizeOfBulkSendingBytes();

    // The service's context, not the request's: a caller that hangs up does not stop the
    // transfer.
    auto result = Upload(svc->ctx, r.HeaderValue(kTxidHeader), req->TargetUrl, targetToken,
                         req->NewVersionBi, req->ExistingVersionBi, *svc->blobStore, req->Path,
                         stream.Progress(), req->TargetVersion, budget);

    ReplicateResponse resp;
    if (!result.status) {
      log::Errorf("failed to upload file: %v\n", result.status.error());
      resp.Error = "failed to upload file";
      resp.TransactionId = result.txid;
    } else {
      log::Infof("replicate request done for %s", req->Path);
      resp.Message = "OK";
      resp.BytesTransferred = result.size;
    }
    stream.WriteResponse(resp);
  };
}

platform::http::Handler OnExistingParts(TransferServicePtr svc) {
  return [svc](Request& r, ResponseWriter& w) {
    log::Infof("Get Existing Parts request at: %s", r.Host());
    std::string id = r.HeaderValue(kTxidHeader);
    if (id.empty()) {
      log::Errorf("Transaction ID header missing from request. url: %s", r.Target());
      w.SetStatus(400);
      return;
    }
    if (auto checked = assertTxid(id); !checked) {
      log::Errorf("%v", checked.error());
      w.SetStatus(400);
      return;
    }

    auto listed = listTransactionParts(TxFolderPath(svc->txDir, id));
    if (!listed) {
      log::Errorf("Get Existing Parts: Reading from transaction directory failed with error: %v",
                  listed.error());
      platform::http::Error(
          w, "error during reading from transaction directory: " + listed.error().message(), 500);
      return;
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    if (!listed->empty()) {
      reply["parts_checksums"] = *listed;
    } else {
      reply["parts_checksums"] = nullptr;
    }
    writeJson(w, 200, utils::DumpJson(reply));
  };
}

}  // namespace ferrant::transfer
