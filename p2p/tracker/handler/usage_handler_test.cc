#include "p2p/tracker/handler/usage_handler.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/peer_testutil.h"
#include "p2p/tracker/service/usage_recorder/usage_testutil.h"

namespace p2p::tracker::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
namespace ut = p2p::tracker::service::usage_recorder::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Stands for the forwarding service: summaries are counted; a usage report must never come.
class CountingUsageProxy final : public UsageResourceServer {
 public:
  grpc::Status ReportTestSummaries(grpc::ServerContext*, const pb::TestSummariesRequest*,
                                   pb::TestSummariesResponse*) override {
    ++summaries;
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "forwarded");
  }
  grpc::Status ReportUsage(grpc::ServerContext*, const pb::ReportUsageRequest*,
                           pb::ReportUsageResponse*) override {
    ++usage;
    return grpc::Status::OK;
  }
  std::atomic<int> summaries{0};
  std::atomic<int> usage{0};
};

// The network-test service as the leader's summaries reach it.
class RecordingInspectService final : public p2p::tracker::service::inspect::NetworkInspectService {
 public:
  std::optional<pb::PeerNetworkInspectDescriptor> AssignTest(const commons::Context&,
                                                             std::string_view) override {
    return std::nullopt;
  }
  commons::Status Conduct(
      const commons::Context&, const p2p::tracker::service::inspect::NetworkInspectDescriptor&,
      const std::vector<p2p::tracker::service::inspect::PeerSnapshot>&) override {
    return {};
  }
  void HandleReport(const commons::Context&, std::string_view testName, std::string_view peerUrl,
                    std::vector<p2p::tracker::service::inspect::Recorder> results) override {
    std::lock_guard lock(mu);
    reports.push_back(std::string(testName) + " " + std::string(peerUrl) + " " +
                      std::to_string(results.size()));
  }
  std::mutex mu;
  std::vector<std::string> reports;
};

class UsageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    c->TrackerServiceId = "tvmove@node-a";
    recorder = p2p::tracker::service::usage_recorder::NewService(commons::Context::Background(),
                                                                 bearer, c, auth, store);
    handler = InitUsageHandler(
        commons::Context::Background(), bearer, recorder, ha,
        [this](const commons::Context&, std::shared_ptr<grpc::Channel>) { return proxy; }, tests);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(handler.get());
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    stub = pb::UsageResource::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                          grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  grpc::Status Report(int64_t additional, int action = pb::ReportUsageRequest::DOWNLOAD) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::ReportUsageRequest req;
    req.set_path("libs/a/b.jar");
    req.set_downloaded_size(10);
    req.set_additional_size(additional);
    req.set_peer_address("peer-1:8088");
    req.set_client_address("10.1.1.1");
    req.set_download_id("d1");
    req.set_status(static_cast<pb::ReportUsageRequest::Status>(9));
    req.set_action(static_cast<pb::ReportUsageRequest::Action>(action));
    pb::ReportUsageResponse reply;
    return stub->ReportUsage(&call, req, &reply);
  }
  grpc::Status Summaries(bool withFileDuration = true) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::TestSummariesRequest req;
    req.set_test_name("t1");
    req.set_source_peer_url("peer-1:8088");
    auto* summary = req.add_summaries();
    if (withFileDuration) summary->mutable_file_duration()->set_seconds(2);
    pb::TestSummariesResponse reply;
    return stub->ReportTestSummaries(&call, req, &reply);
  }

  ut::UsageBearer bearer;
  std::shared_ptr<p2p::tracker::service::peer::testing::FakePeerAuth> auth =
      std::make_shared<p2p::tracker::service::peer::testing::FakePeerAuth>();
  std::shared_ptr<ut::TrafficStore> store = std::make_shared<ut::TrafficStore>();
  ut::SwitchedHaService ha;
  p2p::tracker::service::usage_recorder::ServicePtr recorder;
  std::shared_ptr<CountingUsageProxy> proxy = std::make_shared<CountingUsageProxy>();
  std::shared_ptr<RecordingInspectService> tests = std::make_shared<RecordingInspectService>();
  std::shared_ptr<UsageResourceServer> handler;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::UsageResource::Stub> stub;
};

TEST_F(UsageHandlerTest, ReportsAreRecordedHereInEveryRole) {
  EXPECT_EQ(ha.proxyReactions.size(), 1u);
  EXPECT_EQ(ha.leaderReactions.size(), 1u);
  EXPECT_TRUE(Report(100).ok());
  EXPECT_TRUE(Report(0, 9).ok());
  // The follower still records usage; only the summaries go to the leader.
  ha.BecomeFollower();
  EXPECT_TRUE(Report(1).ok());
  EXPECT_EQ(Summaries().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(proxy->summaries.load(), 1);
  EXPECT_EQ(proxy->usage.load(), 0);
  ha.BecomeLeader();
  EXPECT_TRUE(Summaries().ok());
  EXPECT_EQ(proxy->summaries.load(), 1);
  EXPECT_EQ(tests->reports, std::vector<std::string>{"t1 peer-1:8088 1"});

  const auto lines = bearer.traffic->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith("|d1|DOWNLOAD|peer-1:8088|10.1.1.1|libs:a/b.jar|10|100"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("|d1|9|peer-1:8088|10.1.1.1|libs:a/b.jar|10|0"));
}

TEST_F(UsageHandlerTest, RefusedReportsWriteNothing) {
  auto negative = Report(-5);
  EXPECT_EQ(negative.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(negative.error_message(),
              HasSubstr("negative traffic size: downloaded 10, additional -5"));
  auth->Refuse("peer-1:8088");
  auto refused = Report(5);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(refused.error_message(), HasSubstr("token subject isn't peer-1:8088"));
  EXPECT_TRUE(bearer.traffic->Lines().empty());
  EXPECT_THAT(bearer.service->Lines(), Contains(HasSubstr("Failed to log traffic")));
}

TEST_F(UsageHandlerTest, LeaderRefusesSummariesItCannotConvert) {
  auto refused = Summaries(false);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(tests->reports.empty());
  EXPECT_THAT(bearer.service->Lines(),
              Contains(HasSubstr("Could not save report for t1. Convert summaries failed.")));
}

}  // namespace
}  // namespace p2p::tracker::handler
