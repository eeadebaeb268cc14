#include "p2p/client/peer/download/summary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/client/util/line_chart.h"

namespace p2p::client::peer::download {
namespace {

using common::model::stats::FileInfo;
using common::model::stats::PieceInfo;
using common::model::stats::Recorder;

constexpr double kEmptyBucket = 0.00001;
constexpr double kPieceMegabytes = 2.0;

int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::floor<std::chrono::milliseconds>(d).count();
}

FileInfo FileOf(const Recorder& recorder) { return recorder.FileInfo.value_or(FileInfo{}); }

}  // namespace

std::string BuildSummary(const std::map<std::string, int64_t>& piecesPerPeer) {
  std::string out;
  for (const auto& [peer, count] : piecesPerPeer) {
    if (!out.empty()) out += ", ";
    out += commons::Sprintf("%s: %d", peer, count);
  }
  return out;
}

std::map<std::string, int64_t> ToDownloadInfo(const std::vector<PieceInfo>& pieces) {
  std::map<std::string, int64_t> counts;
  for (const PieceInfo& piece : pieces) ++counts[piece.PeerId];
  return counts;
}

std::pair<std::vector<double>, double> BreakIntoBuckets(int buckets, const Recorder& recorder) {
  const int n = std::max(1, buckets);
  const FileInfo file = FileOf(recorder);
  const double length = static_cast<double>(WholeMillis(file.Duration)) / n;
  std::vector<double> values(static_cast<size_t>(n), 0.0);
  for (const PieceInfo& piece : recorder.PieceInfos) {
    const double seconds = std::chrono::duration<double>(piece.Duration).count();
    if (!(seconds > 0)) continue;  // no time measured: no speed to show
    const double speed = kPieceMegabytes / seconds;
    if (!(length > 0)) {
      // A download under 1 ms: no slice to place a piece in but the last.
      values.back() += speed;
      continue;
    }
    const double s = static_cast<double>(WholeMillis(piece.Start - file.Start)) / length;
    if (s >= n) {
      values.back() += speed;
      continue;
    }
    // A piece finishing at the download's very end (e = n) or later ends in the last slice.
    const double e = std::min(static_cast<double>(WholeMillis(piece.Finish - file.Start)) / length,
                              static_cast<double>(n));
    const int first = std::clamp(static_cast<int>(std::floor(s)), 0, n - 1);
    const int last = std::clamp(static_cast<int>(std::floor(e)), first, n - 1);
    const double share = speed / (last - first + 1);
    for (int j = first; j <= last; ++j) {
      double h = 1;
      if (first == last) {
        h = e - s;
      } else if (j == first) {
        h = 1 - (s - first);
      } else if (j == last) {
        h = e - last;
      }
      values[static_cast<size_t>(j)] += share * std::clamp(h, 0.0, 1.0);
    }
  }
  for (double& v : values) {
    if (v == 0) v = kEmptyBucket;
  }
  return {values, length};
}

std::string GenerateGraph(const commons::Context&, const Recorder& recorder) {
  auto [buckets, length] = BreakIntoBuckets(kSummaryBuckets, recorder);
  const auto bucket = std::chrono::milliseconds(static_cast<int64_t>(length));
  return util::PlotLine(
      buckets, util::LineChartOptions{
                   .height = 10,
                   .width = kSummaryBuckets,
                   .offset = 10,
                   .caption = commons::Sprintf("Y axis is MB/s. File duration %v. Bucket size %v",
                                               FileOf(recorder).Duration, bucket)});
}

commons::Status PrintSummary(const commons::Context& ctx, commons::log::Logger& logger,
                             const Recorder& recorder, const std::string& depotryPath,
                             const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    const commons::Error cause = commons::osutil::SysError("lstat", target, errno);
    return commons::Unexpected(commons::Errorf("printing summary failed: %w", cause));
  }
  const int64_t megabytes = static_cast<int64_t>(st.st_size) / (1024 * 1024);
  const FileInfo file = FileOf(recorder);
  const double seconds = std::chrono::duration<double>(file.Duration).count();
  const double speed = seconds > 0 ? static_cast<double>(megabytes) / seconds : 0.0;
  const std::string graph = GenerateGraph(ctx, recorder);
  logger.Infofc(ctx,
                "Download file %s finished successfully. Download summary: %dMB downloaded in %v; "
                "checksum calculation in %v; total time %v; download speed: %fMB/s; downloaded "
                "from: %s\n%s",
                depotryPath, megabytes, file.Duration, recorder.ChecksumDuration,
                file.Duration + recorder.ChecksumDuration, speed,
                BuildSummary(ToDownloadInfo(recorder.PieceInfos)), graph);
  return {};
}

}  // namespace p2p::client::peer::download
