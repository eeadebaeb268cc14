#include "p2p/tracker/service/inspect/summaries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "p2p/common/authentication/auth_testutil.h"

namespace p2p::tracker::service::inspect {
namespace {

using namespace std::chrono_literals;
namespace pb = com::tarvos::p2p::v1::tracker;

google::protobuf::Duration SummaryDuration(int64_t seconds, int32_t nanos) {
  google::protobuf::Duration d;
  d.set_seconds(seconds);
  d.set_nanos(nanos);
  return d;
}

class SummaryRecordingTests final : public NetworkInspectService {
 public:
  std::optional<pb::PeerNetworkInspectDescriptor> AssignTest(const commons::Context&,
                                                             std::string_view) override {
    return std::nullopt;
  }
  commons::Status Conduct(const commons::Context&, const NetworkInspectDescriptor&,
                          const std::vector<PeerSnapshot>&) override {
    return {};
  }
  void HandleReport(const commons::Context&, std::string_view testName, std::string_view peerUrl,
                    std::vector<Recorder> results) override {
    reports.push_back({std::string(testName), std::string(peerUrl), std::move(results)});
  }
  struct Report {
    std::string name, peer;
    std::vector<Recorder> records;
  };
  std::vector<Report> reports;
};

pb::TestSummariesRequest SummaryRequest() {
  pb::TestSummariesRequest request;
  request.set_test_name("t1");
  request.set_source_peer_url("peer-a:1");
  auto* s = request.add_summaries();
  s->set_target_peer_url("seed:1");
  *s->mutable_file_duration() = SummaryDuration(1, 500'000'000);
  *s->add_pieces_duration() = SummaryDuration(0, 3'000'000);
  *s->add_pieces_duration() = SummaryDuration(-2, -1);
  auto* failed = request.add_summaries();
  failed->set_target_peer_url("seed:2");
  *failed->mutable_file_duration() = SummaryDuration(0, 0);
  failed->set_err("Peer a downloaded from peer b. error: refused");
  return request;
}

TEST(SummaryConversion, RecordsInOrderWithDurationsAndErrors) {
  auto records = ConvertSummaries(SummaryRequest().summaries());
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  const auto& first = (*records)[0];
  EXPECT_EQ(first.PeerUrl, "seed:1");
  ASSERT_TRUE(first.FileInfo);
  EXPECT_EQ(first.FileInfo->Duration, 1500ms);
  ASSERT_EQ(first.PieceInfos.size(), 2u);
  EXPECT_EQ(first.PieceInfos[0].Duration, 3ms);
  EXPECT_EQ(first.PieceInfos[1].Duration, -2s - 1ns);
  EXPECT_FALSE(first.Err);  // an empty err is no error
  const auto& second = (*records)[1];
  ASSERT_TRUE(second.Err);
  EXPECT_EQ(commons::Sprintf("%v", *second.Err), "Peer a downloaded from peer b. error: refused");
  EXPECT_EQ(second.FileInfo->Duration, 0s);
}

TEST(SummaryConversion, OneBadDurationFailsTheWholeConversion) {
  struct Case {
    const char* what;
    std::function<void(pb::TestSummary&)> spoil;
  } cases[] = {
      {"no file duration", [](pb::TestSummary& s) { s.clear_file_duration(); }},
      {"nanos out of range",
       [](pb::TestSummary& s) { *s.mutable_file_duration() = SummaryDuration(0, 1'000'000'000); }},
      {"mixed signs",
       [](pb::TestSummary& s) { *s.mutable_file_duration() = SummaryDuration(1, -1); }},
      {"past the nanosecond count",
       [](pb::TestSummary& s) { *s.mutable_file_duration() = SummaryDuration(9'223'372'037, 0); }},
      {"bad piece", [](pb::TestSummary& s) { *s.add_pieces_duration() = SummaryDuration(-1, 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = SummaryRequest();
    c.spoil(*request.mutable_summaries(1));
    EXPECT_FALSE(ConvertSummaries(request.summaries()));

    auto sink = std::make_shared<p2p::common::authentication::LineSink>();
    p2p::common::authentication::TestBearer bearer(sink);
    SummaryRecordingTests tests;
    auto reply = ReportTestSummaries(commons::Context::Background(),
                                     *bearer.GetLogger("usage-handler"), tests, request);
    EXPECT_FALSE(reply);
    EXPECT_TRUE(tests.reports.empty());
    ASSERT_EQ(sink->Lines().size(), 1u);
    EXPECT_EQ(sink->Lines()[0].rfind("Could not save report for t1. Convert summaries failed. "
                                     "error: ",
                                     0),
              0u)
        << sink->Lines()[0];
  }
}

TEST(LeaderSummaryReport, HandsTheRecordsToTheTestService) {
  SummaryRecordingTests tests;
  auto reply = ReportTestSummaries(commons::Context::Background(), *commons::log::NilLogger(),
                                   tests, SummaryRequest());
  ASSERT_TRUE(reply);
  ASSERT_EQ(tests.reports.size(), 1u);
  EXPECT_EQ(tests.reports[0].name, "t1");
  EXPECT_EQ(tests.reports[0].peer, "peer-a:1");
  EXPECT_EQ(tests.reports[0].records.size(), 2u);
}

}  // namespace
}  // namespace p2p::tracker::service::inspect
