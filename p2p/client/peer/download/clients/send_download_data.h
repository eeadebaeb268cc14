// What a shared download hands to each of its requesters: the bytes of one piece, shared by every
// requester instead of copied per requester, the hand-off function of one requester and the final
// result of its download.
//
//   SendDownloadData send = [&](const PieceData& piece, int64_t fileSize, bool last) {
//     queue.Send(ctx, Container{piece, fileSize, last});   // keeps a reference, copies nothing
//     return commons::Status();
//   };
//
// Thread safety: a PieceData is immutable; copies share one buffer, which lives as long as the
// last copy and may be read from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/channel.h"
#include "commons/base/error.h"
#include "p2p/common/model/stats.h"
#include "p2p/common/pieces/receive.h"

namespace p2p::client::peer::download::clients {

// The bytes of one piece (up to 2 MiB), read-only and reference-counted: handing a piece to N
// requesters costs N references, not N copies.
class PieceData {
 public:
  PieceData() = default;  // no bytes
  static PieceData FromBuffer(common::pieces::PieceBuffer buffer);
  static PieceData FromString(std::string bytes);

  std::string_view view() const { return {data_.get(), size_}; }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  PieceData(std::shared_ptr<const char> data, size_t size) : data_(std::move(data)), size_(size) {}

  std::shared_ptr<const char> data_;  // points into the buffer it keeps alive
  size_t size_ = 0;
};

// Hands one piece to one requester: its bytes, the file's size and whether it is the file's last
// piece. Called under the file's sender lock, so it must return quickly; an error drops that
// requester alone.
using SendDownloadData =
    std::function<commons::Status(const PieceData& data, int64_t fileSize, bool last)>;

// The outcome of one requester's download. The recorder is shared by every requester of the
// download; none on a requester's own failure and for a file sent from the cache.
struct Result {
  std::optional<commons::Error> Err;
  std::shared_ptr<const common::model::stats::Recorder> Recorder;

  // "{Err:<text> Recorder:<what it holds>}", "<nil>" for what is none; for logs.
  std::string ToString() const;
};

// Receives exactly one Result; made with one slot, so putting it never waits.
using ResultQueue = commons::Channel<Result>;

}  // namespace p2p::client::peer::download::clients
