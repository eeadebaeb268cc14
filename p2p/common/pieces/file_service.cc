#include "p2p/common/pieces/file_service.h"

#include <algorithm>
#include <utility>

#include "commons/base/format.h"
#include "p2p/common/pieces/buffer_pool.h"

namespace p2p::common::pieces {
namespace {

constexpr size_t kIdlePieceBuffers = 16;

// A store that breaks its contract (no error and no information) refuses the call; it must not
// take the server down.
commons::Error NoInformation(std::string_view name) {
  return commons::Errorf("the store has no information for %s", name);
}

class FileServiceImpl final : public FileService {
 public:
  FileServiceImpl(commons::log::LoggerPtr logger, std::shared_ptr<PieceRetrieverConsumer> retriever,
              throttle::RateLimiterPtr uploadThrottle, config::CommonConfigSupplier supplier)
      : logger_(std::move(logger)),
        pieceRetriever_(std::move(retriever)),
        uploadThrottle_(std::move(uploadThrottle)),
        configSupplier_(std::move(supplier)) {}

  commons::Result<FileInfoPtr> CalcPiecesAndFileChecksum(const commons::Context& ctx,
                                                         std::string_view name) override {
    commons::Result<FileInfoPtr> info = pieceRetriever_->FileInfoByFilename(ctx, name);
    if (info && *info == nullptr) info = commons::Unexpected(NoInformation(name));
    if (!info) {
      return commons::Unexpected(
          commons::Errorf("can't read file state for %s: %+v", name, info.error()));
    }
    return info;
  }

  commons::Status ReadPieceFromFile(const commons::Context& ctx, std::string_view name,
                                    int32_t pieceNumber, const SendFunc& send) override {
    commons::Result<FileInfoPtr> info = pieceRetriever_->FileInfoByFilename(ctx, name);
    if (!info) return commons::Unexpected(info.error());
    if (*info == nullptr) return commons::Unexpected(NoInformation(name));
    // In 64 bits: the piece number comes from the network and any int32 times 2 MiB fits.
    const int64_t from = static_cast<int64_t>(pieceNumber) * kPieceSize;
    const int64_t size = (*info)->Size;
    if (from < 0 || from >= size) {
      return commons::Unexpected(commons::Errorf(
          "piece number %d is outside the file %s limits (%d/%d)", pieceNumber, name, from, size));
    }
    const BlobPart part{from, std::min(from + kPieceSize, size)};
    std::shared_ptr<char> buffer = buffers_->Get();
    commons::Result<std::optional<size_t>> read = pieceRetriever_->ReadPartInto(
        ctx, (*info)->Checksum, name, part, std::span<char>(buffer.get(), buffers_->BufferSize()));
    if (!read) return commons::Unexpected(read.error());
    if (read->has_value()) {
      // A store that reports more than the part must not make us send past the piece or the buffer.
      if (**read > static_cast<size_t>(part.End - part.Start)) {
        return commons::Unexpected(
            commons::Errorf("the store read %d bytes for a part of %d bytes of %s", **read,
                            part.End - part.Start, name));
      }
      return BreakIntoSubpiecesAndSend(ctx, configSupplier_()->GetSubpieceSize(),
                                       std::string_view(buffer.get(), **read), buffer,
                                       *uploadThrottle_, send);
    }
    buffer.reset();
    commons::Result<std::string> piece = pieceRetriever_->GetBinaryPartsByPathOrChecksum(
        ctx, (*info)->Checksum, name, std::span<const BlobPart>(&part, 1));
    if (!piece) return commons::Unexpected(piece.error());
    auto owned = std::make_shared<const std::string>(std::move(*piece));
    return BreakIntoSubpiecesAndSend(ctx, configSupplier_()->GetSubpieceSize(), *owned, owned,
                                     *uploadThrottle_, send);
  }

 private:
  const commons::log::LoggerPtr logger_;
  const std::shared_ptr<PieceRetrieverConsumer> pieceRetriever_;
  const throttle::RateLimiterPtr uploadThrottle_;
  const config::CommonConfigSupplier configSupplier_;
  // Idle buffers stay below the peak of pieces in flight; the cap only bounds a burst.
  const std::shared_ptr<BufferPool> buffers_ =
      BufferPool::Create(static_cast<size_t>(kPieceSize), kIdlePieceBuffers);
};

}  // namespace

FileServicePtr NewFileService(const commons::Context&, config::CommonConfigSupplier supplier,
                              const LoggerBearer& bearer,
                              std::shared_ptr<PieceRetrieverConsumer> pieceRetriever,
                              throttle::RateLimiterPtr uploadThrottle) {
  return std::make_shared<FileServiceImpl>(bearer.GetLogger("file_service"), std::move(pieceRetriever),
                                       std::move(uploadThrottle), std::move(supplier));
}

FileServicePtr NewDefaultFileService(const commons::Context& ctx,
                                     config::CommonConfigSupplier supplier,
                                     const LoggerBearer& bearer,
                                     std::shared_ptr<PieceRetrieverConsumer> pieceRetriever) {
  throttle::RateLimiterPtr upload = throttle::NewRateLimiter(supplier()->GetUploadRateLimit());
  return NewFileService(ctx, std::move(supplier), bearer, std::move(pieceRetriever),
                        std::move(upload));
}

commons::Status BreakIntoSubpiecesAndSend(const commons::Context& ctx, int64_t subpieceSize,
                                          std::string_view content, const PieceOwner& owner,
                                          throttle::RateLimiter& uploadThrottle,
                                          const SendFunc& send) {
  if (subpieceSize <= 0) {
    return commons::Unexpected(commons::Errorf("sub-piece size %d is not positive", subpieceSize));
  }
  const size_t step = static_cast<size_t>(subpieceSize);
  // Whole kilobytes of what has gone so far, so that sub-pieces under 1 KiB cannot slip past the
  // throttle together; with the usual sizes (multiples of 1 KiB) each is charged its own length.
  size_t charged = 0;
  for (size_t at = 0; at < content.size(); at += std::min(step, content.size() - at)) {
    const std::string_view sub = content.substr(at, step);
    const size_t due = (at + sub.size()) / 1024;
    if (commons::Status granted = uploadThrottle.Use(ctx, static_cast<int64_t>(due - charged));
        !granted) {
      return granted;
    }
    charged = due;
    if (commons::Status sent = send(sub, owner); !sent) return sent;
  }
  return {};
}

}  // namespace p2p::common::pieces
