// The statistics line of a finished network test: what every reporting peer measured, gathered,
// sorted, cut into percentiles and written as one log text. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/duration.h"
#include "p2p/common/model/stats.h"

namespace p2p::tracker::service::inspect {

// One whole-file download time and the peer that reported it.
struct FileRes {
  commons::Duration dtime{};
  std::string peerUrl{};
};

// What the finished peers reported, as the statistics line uses it.
struct TestResults {
  std::vector<std::string> finishedPeers{};
  std::vector<std::string> errors{};
  std::vector<commons::Duration> pieces;  // ascending once sorted
  std::vector<FileRes> files;             // ascending by dtime once sorted
};

// Adds one finished peer and its summaries: each error's text, every piece duration and, for a
// summary with a whole-file time, that time with the reporting peer's address.
void AppendResults(TestResults& results, const std::string& peerUrl,
                   const std::vector<p2p::common::model::stats::Recorder>& summaries);
void SortResults(TestResults& results);

// p1, p50, p90, p95, p99 of an ascending list: the value at floor(p * n); all absent when empty.
std::vector<std::optional<commons::Duration>> Percentiles(
    const std::vector<commons::Duration>& sorted);

// What the line tells of the test itself.
struct TestFacts {
  std::string name{};
  std::chrono::system_clock::time_point startTime{};
  std::string filePath{};  // non-empty: a full-flow test
  std::vector<std::string> servingPeers{};
  int32_t fileSizeInMB = 0;
  bool persisted = false;
};

// The info line written when the last downloader reported; the slowest peer is the last file
// result, an empty address and "<nil>" without any.
std::string StatisticsLine(const TestFacts& test, const TestResults& sortedResults);

// A point in time as the log shows it: "2006-01-02 15:04:05.999999999 -0700 MST" in the local
// time zone, the fraction without trailing zeros and left out when zero.
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace p2p::tracker::service::inspect
