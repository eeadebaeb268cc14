// What both ends of the usage protocol compute alike: the traffic reports a peer makes of one
// delivery, the tracker's traffic log line of a report, the protocol's Duration and the error text
// of a network-test summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/common/protocols/report_usage.pb.h"

namespace p2p::common::model::usage {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;

// The bytes of a delivery each report below the file's size covers (50 MiB).
inline constexpr int64_t kTrafficReportStep = 52428800;

struct TrafficReport {
  int64_t DownloadedSize = 0;  // bytes reported before this report
  int64_t AdditionalSize = 0;  // bytes this report adds
  tracker_pb::ReportUsageRequest::Status Status = tracker_pb::ReportUsageRequest::UNKNOWN_STATUS;
  tracker_pb::ReportUsageRequest::Action Action = tracker_pb::ReportUsageRequest::DOWNLOAD;

  bool operator==(const TrafficReport&) const = default;
};

// Splits one delivery to a client into traffic reports: fed the length of every chunk sent, it
// makes a report each time the bytes sent pass the next 50 MiB bound, and the last one when they
// reach the file's size; at most one per chunk. The additional sizes add up to the file's size.
// After the last report it makes none, so bytes past the size never make a negative report. One
// object per delivery, used by one task.
class TrafficReportSplitter {
 public:
  explicit TrafficReportSplitter(int64_t fileSize) : fileSize_(fileSize < 0 ? 0 : fileSize) {}

  // The report due after a chunk of `length` bytes (a negative length counts as 0).
  std::optional<TrafficReport> Add(int64_t length);

 private:
  int64_t fileSize_;
  int64_t sent_ = 0;
  int64_t bound_ = kTrafficReportStep;
  bool finished_ = false;
};

// The names of the enums, or the decimal number of a value without one.
std::string StatusText(int status);
std::string ActionText(int action);

// The traffic log line of a report at `unixSeconds`, without its line break:
// "%d|%s|%s|%s|%s|%s|%d|%d" with download_id, the action's text, peer_address, client_address, the
// path with its first "/" as ":", downloaded_size and additional_size; the status is not written.
// The text fields come from a peer: line breaks, control characters and "|" in them are written as
// percent escapes, so a report cannot forge lines or fields. A negative size is refused (the
// tracker then refuses the call and counts nothing).
commons::Result<std::string> FormatTrafficLine(int64_t unixSeconds,
                                               const tracker_pb::ReportUsageRequest& report);

// A duration as the protocol's Duration: seconds d / 1e9 and nanos d mod 1e9, truncated towards 0
// (so both carry the sign of d).
google::protobuf::Duration ToProtoDuration(commons::Duration d);
// Refuses a Duration whose nanos lie outside +-999,999,999, whose seconds and nanos have different
// signs, or that does not fit a signed 64-bit nanosecond count.
commons::Result<commons::Duration> FromProtoDuration(const google::protobuf::Duration& d);

// The err text of a summary: "Peer %s downloaded from peer %s. error: %s".
std::string SummaryErrorText(std::string_view reporter, std::string_view target,
                             std::string_view errorText);

}  // namespace p2p::common::model::usage
