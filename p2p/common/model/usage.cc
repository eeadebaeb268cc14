#include "p2p/common/model/usage.h"

#include <limits>

#include "commons/base/format.h"
#include "p2p/common/model/traffic_text.h"

namespace p2p::common::model::usage {

std::optional<TrafficReport> TrafficReportSplitter::Add(int64_t length) {
  if (finished_) return std::nullopt;
  if (length > 0)
    sent_ = length > std::numeric_limits<int64_t>::max() - sent_
                ? std::numeric_limits<int64_t>::max()
                : sent_ + length;
  if (sent_ < bound_ && sent_ < fileSize_) return std::nullopt;
  TrafficReport report;
  report.DownloadedSize = bound_ - kTrafficReportStep;
  if (sent_ < fileSize_) {
    report.AdditionalSize = kTrafficReportStep;
    report.Status = bound_ == kTrafficReportStep ? tracker_pb::ReportUsageRequest::START
                                                 : tracker_pb::ReportUsageRequest::INPROGRESS;
  } else {
    report.AdditionalSize = fileSize_ - report.DownloadedSize;
    report.Status = tracker_pb::ReportUsageRequest::FINISHED;
    finished_ = true;
  }
  report.Action = tracker_pb::ReportUsageRequest::DOWNLOAD;
  bound_ += kTrafficReportStep;
  return report;
}

std::string StatusText(int status) {
  if (!tracker_pb::ReportUsageRequest::Status_IsValid(status)) return std::to_string(status);
  return tracker_pb::ReportUsageRequest::Status_Name(
      static_cast<tracker_pb::ReportUsageRequest::Status>(status));
}

std::string ActionText(int action) {
  if (!tracker_pb::ReportUsageRequest::Action_IsValid(action)) return std::to_string(action);
  return tracker_pb::ReportUsageRequest::Action_Name(
      static_cast<tracker_pb::ReportUsageRequest::Action>(action));
}

commons::Result<std::string> FormatTrafficLine(int64_t unixSeconds,
                                               const tracker_pb::ReportUsageRequest& report) {
  if (report.downloaded_size() < 0 || report.additional_size() < 0) {
    return commons::Unexpected(commons::Errorf(
        commons::kinds::kInvalidArgument, "negative traffic size: downloaded %d, additional %d",
        report.downloaded_size(), report.additional_size()));
  }
  return commons::Sprintf(
      "%d|%s|%s|%s|%s|%s|%d|%d", unixSeconds, EscapeTrafficField(report.download_id()),
      ActionText(report.action()), EscapeTrafficField(report.peer_address()),
      EscapeTrafficField(report.client_address()), EscapeTrafficField(ToDepotryPath(report.path())),
      report.downloaded_size(), report.additional_size());
}

google::protobuf::Duration ToProtoDuration(commons::Duration d) {
  google::protobuf::Duration out;
  const int64_t ns = d.count();
  out.set_seconds(ns / 1000000000);
  out.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return out;
}

commons::Result<commons::Duration> FromProtoDuration(const google::protobuf::Duration& d) {
  const int64_t seconds = d.seconds();
  const int32_t nanos = d.nanos();
  if (nanos <= -1000000000 || nanos >= 1000000000) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "duration (%d s, %d ns) has out-of-range nanos",
                                               seconds, nanos));
  }
  if ((seconds < 0 && nanos > 0) || (seconds > 0 && nanos < 0)) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "duration (%d s, %d ns) has seconds and nanos "
                                               "with different signs",
                                               seconds, nanos));
  }
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  int64_t ns = 0;
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds ||
      __builtin_add_overflow(seconds * 1000000000, static_cast<int64_t>(nanos), &ns)) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "duration (%d s, %d ns) is out of range", seconds,
                                               nanos));
  }
  return commons::Duration(ns);
}

std::string SummaryErrorText(std::string_view reporter, std::string_view target,
                             std::string_view errorText) {
  return commons::Sprintf("Peer %s downloaded from peer %s. error: %s", reporter, target,
                          errorText);
}

}  // namespace p2p::common::model::usage
