#include "p2p/tracker/service/inspect/statistics.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "commons/base/format.h"

namespace p2p::tracker::service::inspect {

void AppendResults(TestResults& results, const std::string& peerUrl,
                   const std::vector<p2p::common::model::stats::Recorder>& summaries) {
  results.finishedPeers.push_back(peerUrl);
  for (const auto& summary : summaries) {
    if (summary.Err) results.errors.push_back(commons::Sprintf("%v", *summary.Err));
    for (const auto& piece : summary.PieceInfos) results.pieces.push_back(piece.Duration);
    // The reporter's address: the summary's own names the peer it downloaded from.
    if (summary.FileInfo) results.files.push_back({summary.FileInfo->Duration, peerUrl});
  }
}

void SortResults(TestResults& results) {
  std::sort(results.pieces.begin(), results.pieces.end());
  std::stable_sort(results.files.begin(), results.files.end(),
                   [](const FileRes& a, const FileRes& b) { return a.dtime < b.dtime; });
}

std::vector<std::optional<commons::Duration>> Percentiles(
    const std::vector<commons::Duration>& sorted) {
  static constexpr double kLevels[] = {0.01, 0.5, 0.9, 0.95, 0.99};
  std::vector<std::optional<commons::Duration>> out;
  for (double p : kLevels) {
    if (sorted.empty()) {
      out.emplace_back();
      continue;
    }
    auto at = static_cast<size_t>(std::floor(p * static_cast<double>(sorted.size())));
    out.emplace_back(sorted[std::min(at, sorted.size() - 1)]);
  }
  return out;
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const int64_t fraction = (ns - secs).count();
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string text = date;
  if (fraction != 0) {
    std::string digits = commons::Sprintf("%09d", fraction);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  text += commons::Sprintf(" %s%02d%02d %s", offset < 0 ? "-" : "+", minutes / 60, minutes % 60,
                           local.tm_zone ? local.tm_zone : "");
  return text;
}

std::string StatisticsLine(const TestFacts& test, const TestResults& results) {
  std::vector<commons::Duration> fileTimes;
  fileTimes.reserve(results.files.size());
  for (const auto& f : results.files) fileTimes.push_back(f.dtime);
  const auto fp = Percentiles(fileTimes);
  const auto pp = Percentiles(results.pieces);
  std::string slowestPeer;
  std::optional<commons::Duration> slowestTime;
  if (!results.files.empty()) {
    slowestPeer = results.files.back().peerUrl;
    slowestTime = results.files.back().dtime;
  }
  const std::string start = LocalTimeText(test.startTime);
  const std::string stats = commons::Sprintf(
      "File download statistics: count %d, p1 %v, p50 %v, p90 %v, p95 %v, p99 %v. Pieces download "
      "statistics: count %d, p1 %v, p50 %v, p90 %v, p95 %v, p99 %v. Slowest peer address %s, "
      "slowest time %v",
      results.files.size(), fp[0], fp[1], fp[2], fp[3], fp[4], results.pieces.size(), pp[0], pp[1],
      pp[2], pp[3], pp[4], slowestPeer, slowestTime);
  if (!test.filePath.empty()) {
    return commons::Sprintf(
               "Full flow test with configuration name \"%s\" started at %v. Errors: %+v. File: "
               "%s. "
               "Peers: %+v ",
               test.name, start, results.errors, test.filePath, results.finishedPeers) +
           stats;
  }
  return commons::Sprintf(
             "Network test configuration name \"%s\" started at %v. Errors: %+v. Peers: %+v "
             "served %dMB file (persisted: %v). To peers: %+v. ",
             test.name, start, results.errors, test.servingPeers, test.fileSizeInMB, test.persisted,
             results.finishedPeers) +
         stats;
}

}  // namespace p2p::tracker::service::inspect
