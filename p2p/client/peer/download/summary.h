// The one info line that sums up a finished download: size, download and checksum times, speed,
// pieces per peer and a chart of the speed over the download's time.
//
//   if (auto s = PrintSummary(ctx, *logger, recorder, depotryPath, targetPath); !s) return s;
//
// The figures come from the download's Recorder alone; degenerate timings (a piece or a download
// that took no time, a download shorter than the chart has buckets) never fail the summary. Pure
// functions over their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/common/model/stats.h"

namespace p2p::client::peer::download {

inline constexpr int kSummaryBuckets = 20;

// Logs the summary of the download of `depotryPath`, now complete at `target`. Only the target's
// size is read from disk (a final symbolic link is not followed); when that fails nothing is
// logged and the error is "printing summary failed: <cause>".
commons::Status PrintSummary(const commons::Context& ctx, commons::log::Logger& logger,
                             const common::model::stats::Recorder& recorder,
                             const std::string& depotryPath, const std::string& target);

// "<peer>: <count>" per entry, joined by ", "; empty for no entry.
std::string BuildSummary(const std::map<std::string, int64_t>& piecesPerPeer);

// Pieces received per peer id.
std::map<std::string, int64_t> ToDownloadInfo(
    const std::vector<common::model::stats::PieceInfo>& pieces);

// The speed chart (MB/s over kSummaryBuckets slices of the download) with its caption.
std::string GenerateGraph(const commons::Context& ctx,
                          const common::model::stats::Recorder& recorder);

// The speed in MB/s attributed to each of `buckets` equal slices of the download's duration (a
// piece counting as 2 MB, spread over the slices it covers by the share it covers), empty slices
// as 0.00001; and the slice length in milliseconds. A piece that took no time adds nothing; the
// part of a piece past the download's end counts in the last slice, as does every piece that
// starts there or when the download took under 1 ms.
std::pair<std::vector<double>, double> BreakIntoBuckets(
    int buckets, const common::model::stats::Recorder& recorder);

}  // namespace p2p::client::peer::download
