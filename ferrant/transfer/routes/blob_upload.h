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
// The work runs to its end on the service's context even when the caller hangs up. Calls for one
// transaction id run one after another (assembly, storing and removal of the folder), so a resume
// that overlaps a call the caller gave up on never stores a file the other is rewriting.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// One lock per key, held by reference count: a key's entry goes as soon as no call holds or waits
// for it, so the map stays as small as the calls in flight. Safe from any thread.
class KeyedMutex {
  struct Entry {
    std::mutex mu;
    int refs = 0;
  };

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          key_(std::move(other.key_)),
          entry_(other.entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->Unlock(key_, entry_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key, Entry* entry)
        : owner_(owner), key_(std::move(key)), entry_(entry) {}
    KeyedMutex* owner_;
    std::string key_;
    Entry* entry_;
  };

  // Waits until no other Guard of `key` is alive.
  Guard Lock(const std::string& key);
  // Keys held or waited for.
  size_t Size() const;

 private:
  void Unlock(const std::string& key, Entry* entry);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

// "/api/v1/upload/blob"
platform::http::Handler OnBlobUpload(TransferServicePtr svc);

}  // namespace ferrant::transfer
