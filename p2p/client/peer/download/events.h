// The events of one download batch: the per-peer tasks send them into the relay's input queue,
// the relay forwards them into the event queue, the splicer reads them.
//
// Order rules: the engine's MetaPropertiesEvent comes first; every peer of the batch sends
// exactly one final event (ErrorEvent, CanceledEvent or FinishEvent) after all its others; the
// relay ends every batch with one FinishBatchEvent and nothing follows it.
//
// A PieceEvent owns its piece's buffer (up to 2 MiB, from the download's pool) and is move-only:
// it is moved from the worker through both queues into the splicer, never copied; the buffer goes
// back to the pool once the piece has been handed on.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "commons/base/channel.h"
#include "commons/base/error.h"
#include "p2p/client/util/pieces_heap.h"
#include "p2p/common/model/stats.h"
#include "p2p/common/pieces/receive.h"

namespace p2p::client::peer::download {

// The whole file's checksum and size: from the tracker (first event of an attempt, Size set) or
// from a peer's metadata answer (Size 0).
struct MetaPropertiesEvent {
  std::vector<uint8_t> Checksum;
  int64_t Size = 0;
  bool HasFullFile = false;
  std::string OriginPeerId;
};

// One piece that passed its size and CRC-32 checks.
struct PieceEvent {
  int64_t PieceNumber = 0;
  common::pieces::PieceBuffer Content;
  std::string OriginPeerId;
  common::model::stats::PieceInfo PieceInfo;
};

// A peer's final event after a failure; AllowFollowingEvents is true when only the download
// context had ended.
struct ErrorEvent {
  commons::Error Err;
  std::string PeerId;
  bool AllowFollowingEvents = false;
};

// A peer's final event when its batch was cancelled or it answered that it was busy.
struct CanceledEvent {
  std::string Reason;
};

// A peer's final event when it has nothing (more) to fetch.
struct FinishEvent {
  bool RecalculateDownloads = false;
  bool HasFullFile = false;
};

// The relay's last event of a batch.
struct FinishBatchEvent {};

using DownloadEvent = std::variant<MetaPropertiesEvent, PieceEvent, ErrorEvent, CanceledEvent,
                                   FinishEvent, FinishBatchEvent>;
// A relay input queue or an event queue: a handle, copies share the queue.
using EventQueue = commons::Channel<DownloadEvent>;

// Puts pieces that arrived out of order back into index order.
using PiecesHeap = util::PiecesHeap<PieceEvent>;

// Whether the event is a peer's final event.
inline bool IsPeerFinalEvent(const DownloadEvent& event) {
  return std::holds_alternative<ErrorEvent>(event) ||
         std::holds_alternative<CanceledEvent>(event) ||
         std::holds_alternative<FinishEvent>(event);
}

}  // namespace p2p::client::peer::download
