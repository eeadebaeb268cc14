#include "p2p/tracker/service/inspect/summaries.h"

#include "p2p/common/model/usage.h"

namespace p2p::tracker::service::inspect {

using p2p::common::model::usage::FromProtoDuration;

commons::Result<std::vector<Recorder>> ConvertSummaries(
    const google::protobuf::RepeatedPtrField<com::tarvos::p2p::v1::tracker::TestSummary>&
        summaries) {
  std::vector<Recorder> records;
  records.reserve(summaries.size());
  for (const auto& summary : summaries) {
    if (!summary.has_file_duration()) {
      return commons::Unexpected(
          commons::Errorf("test summary for %s has no file duration", summary.target_peer_url()));
    }
    auto file = FromProtoDuration(summary.file_duration());
    if (!file) return commons::Unexpected(file.error());
    Recorder record;
    record.PeerUrl = summary.target_peer_url();
    record.PieceInfos.reserve(summary.pieces_duration_size());
    for (const auto& piece : summary.pieces_duration()) {
      auto d = FromProtoDuration(piece);
      if (!d) return commons::Unexpected(d.error());
      record.PieceInfos.push_back(p2p::common::model::stats::PieceInfo{.Duration = *d});
    }
    record.FileInfo = p2p::common::model::stats::FileInfo{.Duration = *file};
    if (!summary.err().empty()) record.Err = commons::Errorf("%s", summary.err());
    records.push_back(std::move(record));
  }
  return records;
}

commons::Result<com::tarvos::p2p::v1::tracker::TestSummariesResponse> ReportTestSummaries(
    const commons::Context& ctx, commons::log::Logger& logger, NetworkInspectService& tests,
    const com::tarvos::p2p::v1::tracker::TestSummariesRequest& request) {
  auto records = ConvertSummaries(request.summaries());
  if (!records) {
    logger.Errorfc(ctx, "Could not save report for %s. Convert summaries failed. error: %+v",
                   request.test_name(), records.error());
    return commons::Unexpected(records.error());
  }
  tests.HandleReport(ctx, request.test_name(), request.source_peer_url(), std::move(*records));
  return com::tarvos::p2p::v1::tracker::TestSummariesResponse();
}

}  // namespace p2p::tracker::service::inspect
