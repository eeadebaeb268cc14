// Where BlobInfos of stored blobs could be kept between requests. The only implementation keeps
// nothing: every lookup misses and every save is dropped. Safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "commons/base/error.h"
#include "ferrant/blob/parts.h"

namespace ferrant::store {

class BinaryInfoRepository {
 public:
  virtual ~BinaryInfoRepository() = default;
  // The BlobInfo kept for the checksum; null when there is none.
  virtual commons::Result<std::shared_ptr<const blob::BlobInfo>> GetBlobInfo(
      std::string_view checksum) = 0;
  virtual commons::Status SaveBlobInfo(const blob::BlobInfo& info) = 0;
};

class MockBinaryInfoRepository final : public BinaryInfoRepository {
 public:
  commons::Result<std::shared_ptr<const blob::BlobInfo>> GetBlobInfo(std::string_view) override {
    return nullptr;
  }
  commons::Status SaveBlobInfo(const blob::BlobInfo&) override { return {}; }
};

inline std::unique_ptr<BinaryInfoRepository> NewMockBinaryInfoRepository() {
  return std::make_unique<MockBinaryInfoRepository>();
}

}  // namespace ferrant::store
