// The timing of one download from peers, per piece and for the whole file, with each piece's
// source. The peer's download engine fills one Recorder per download, its network test one per
// serving peer; the tracker rebuilds Recorders from a test's summaries (durations only, no points
// in time). Records only: whoever fills one owns it until it hands it on.
//
// Not to be confused with the store record p2p::common::pieces::FileInfo (piece.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace p2p::common::model::stats {

using TimePoint = std::chrono::system_clock::time_point;  // default-constructed: empty

struct PieceInfo {
  commons::Duration Duration{};  // Finish - Start
  TimePoint Start{};             // when the piece was requested from its source
  TimePoint Finish{};            // when it had been received and verified
  std::string PeerId{};          // the source's peer_id; empty in a network test
};

struct FileInfo {
  // A download's: Finish - Start less ChecksumDuration when that is positive; a network test's:
  // Finish - Start.
  commons::Duration Duration{};
  TimePoint Start{};
  TimePoint Finish{};
};

struct Recorder {
  std::string PeerUrl{};                // in a network test, the serving peer; empty for a download
  std::vector<PieceInfo> PieceInfos{};  // in the order the pieces were taken in
  // Absent until the download has completed, and in a record of a failure.
  std::optional<stats::FileInfo> FileInfo{};
  commons::Duration ChecksumDuration{};  // 0 when the file was not verified
  std::optional<commons::Error> Err{};   // absent on success
};

}  // namespace p2p::common::model::stats
