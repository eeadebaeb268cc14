#include "p2p/common/model/snapshot.h"

#include <utility>

#include "p2p/common/pieces/piece.h"

namespace p2p::common::model::peer_tracking {
namespace {

class FileSnapshotImpl final : public FileSnapshot {
 public:
  FileSnapshotImpl(std::vector<uint8_t> bitfield, int64_t size, bool finished, std::string filename,
               packagetype::PackageType packageType)
      : bitfield_(std::move(bitfield)),
        size_(size),
        finished_(finished),
        filename_(std::move(filename)),
        packageType_(std::move(packageType)) {}

  std::span<const uint8_t> GetBitfield() const override { return bitfield_; }
  const std::string& GetFilename() const override { return filename_; }
  const packagetype::PackageType& GetPackageType() const override { return packageType_; }
  int64_t GetSize() const override { return size_; }
  int64_t GetSizeDownloaded() const override { return peer_tracking::GetSizeDownloaded(*this); }
  bool IsFinished() const override { return finished_; }

 private:
  const std::vector<uint8_t> bitfield_;
  const int64_t size_;
  const bool finished_;
  const std::string filename_;
  const packagetype::PackageType packageType_;
};

}  // namespace

FileSnapshotPtr NewFileSnapshot(std::string filename, int64_t size, bool finished,
                                std::vector<uint8_t> bitfield,
                                packagetype::PackageType packageType) {
  return std::make_shared<const FileSnapshotImpl>(std::move(bitfield), size, finished,
                                              std::move(filename), std::move(packageType));
}

int64_t GetSizeDownloaded(const FileSnapshot& snapshot) {
  if (snapshot.IsFinished()) return snapshot.GetSize();
  return pieces::CountOneBitsInBytes(snapshot.GetBitfield()) * pieces::kPieceSize;
}

}  // namespace p2p::common::model::peer_tracking
