#include "p2p/client/traffic_watcher/traffic_watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "access/client/traceid_appender/traceid_appender.h"
#include "access/contracts/testing/loopback_server.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/service/key/key_service.h"

namespace p2p::client::traffic_watcher {
namespace {

using namespace std::chrono_literals;
namespace pb = com::tarvos::p2p::v1::tracker;
using Req = pb::ReportUsageRequest;

constexpr int64_t kMiB = 1048576;
const auto kBg = commons::Context::Background();

// The tracker's usage service: records each report with its "system-auth"; the first `hang`
// calls wait until the caller gives up, the next `fail` calls fail.
class RecordingUsage final : public pb::UsageResource::Service {
 public:
  struct Seen {
    Req report;
    std::string systemAuth;
  };

  grpc::Status ReportUsage(grpc::ServerContext* context, const Req* request,
                           pb::ReportUsageResponse*) override {
    {
      std::lock_guard lock(mu_);
      if (hang > 0) {
        --hang;
      } else if (fail > 0) {
        --fail;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "tracker down");
      } else {
        std::string auth;
        auto it = context->client_metadata().find("system-auth");
        if (it != context->client_metadata().end()) auth.assign(it->second.data(), it->second.size());
        seen_.push_back({*request, auth});
        return grpc::Status::OK;
      }
    }
    while (!context->IsCancelled()) std::this_thread::sleep_for(2ms);
    return grpc::Status(grpc::StatusCode::CANCELLED, "gave up");
  }

  std::vector<Seen> WaitFor(size_t n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (seen_.size() >= n || std::chrono::steady_clock::now() > until) return seen_;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  int hang = 0;
  int fail = 0;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class FixedTokenKeys final : public key::Service {
 public:
  commons::Context AttachTokenToContext(const commons::Context& ctx) const override {
    return access_client::traceid_appender::AppendToOutgoingContext(ctx, "system-auth",
                                                                    "peer-token");
  }
  void Close(const commons::Context&) override {}
  void JoinDaemon(const commons::Context&, const commons::Channel<int>&) override {}
};

class TrafficWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = access_contracts::LoopbackServer::Start(
        [&](grpc::ServerBuilder& b) { b.RegisterService(&usage_); });
    ASSERT_TRUE(server_);
    auto config = config::NewService(bearer_, config::ClientConfigBuilder()
                                                  .SelfGrpcAddress("10.0.0.7:8088")
                                                  .MaximumCallTimeoutMillis(300)
                                                  .Build());
    watcher_ = NewTrafficWatcher(kBg, bearer_, std::make_shared<FixedTokenKeys>(), config,
                                 pb::UsageResource::NewStub(server_->NewChannel()));
    watcher_->StartTrafficReporterDaemon(kBg);
  }

  // Hands off a file of `size` bytes in pieces of 2 MiB.
  void HandOff(const commons::Context& ctx, int64_t size, const std::string& path) {
    ReportPieceState state;
    for (int64_t done = 0; done < size; done += 2 * kMiB)
      watcher_->ReportPieceProcessedTraffic(ctx, state, path, "192.168.1.5:4000", size,
                                            std::min(2 * kMiB, size - done));
  }

  config::testutil::RecordingBearer bearer_;
  RecordingUsage usage_;
  std::unique_ptr<access_contracts::LoopbackServer> server_;
  TrafficWatcherPtr watcher_;
};

TEST_F(TrafficWatcherTest, ReportsEvery50MiBAndAtTheEnd) {
  struct Expected {
    int64_t downloaded, additional;
    Req::Status status;
  };
  struct Case {
    int64_t sizeMiB;
    std::vector<Expected> reports;
  };
  const Case cases[] = {
      {10, {{0, 10485760, Req::FINISHED}}},
      {50, {{0, 52428800, Req::FINISHED}}},
      {100, {{0, 52428800, Req::START}, {52428800, 52428800, Req::FINISHED}}},
      {120,
       {{0, 52428800, Req::START},
        {52428800, 52428800, Req::INPROGRESS},
        {104857600, 20971520, Req::FINISHED}}},
  };
  const auto traced = commons::WithValue(kBg, std::string(commons::kTraceIdKey), std::string("t-42"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeMiB);
    usage_.Clear();
    HandOff(traced, c.sizeMiB * kMiB, "repo/f.bin");
    auto seen = usage_.WaitFor(c.reports.size());
    ASSERT_EQ(seen.size(), c.reports.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const Req& r = seen[i].report;
      EXPECT_EQ(r.downloaded_size(), c.reports[i].downloaded);
      EXPECT_EQ(r.additional_size(), c.reports[i].additional);
      EXPECT_EQ(r.status(), c.reports[i].status);
      EXPECT_EQ(r.action(), Req::DOWNLOAD);
      EXPECT_EQ(r.path(), "repo/f.bin");
      EXPECT_EQ(r.client_address(), "192.168.1.5:4000");
      EXPECT_EQ(r.peer_address(), "10.0.0.7:8088");
      EXPECT_EQ(r.download_id(), "t-42");
      EXPECT_EQ(seen[i].systemAuth, "peer-token");
    }
  }
  // A context whose trace id is not text sends an empty download_id.
  usage_.Clear();
  HandOff(commons::WithValue(kBg, std::string(commons::kTraceIdKey), 7), 4 * kMiB, "g.bin");
  auto seen = usage_.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].report.download_id(), "");
}

// A report that fails, or that the tracker never answers (bounded by maximumCallTimeoutMillis),
// is logged and dropped; the next one still goes out.
TEST_F(TrafficWatcherTest, FailedReportsAreLoggedAndTheNextArrives) {
  usage_.hang = 1;
  usage_.fail = 1;
  HandOff(kBg, 2 * kMiB, "one.bin");
  HandOff(kBg, 2 * kMiB, "two.bin");
  HandOff(kBg, 2 * kMiB, "three.bin");
  auto seen = usage_.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].report.path(), "three.bin");
  EXPECT_EQ(bearer_.logger->Find(commons::log::Level::kError, "Traffic report failure").size(), 2u);
}

// After Close nobody empties the queue: reports beyond its 100 slots are dropped, not waited for.
TEST_F(TrafficWatcherTest, ReportsAfterCloseNeverWait) {
  watcher_->Close(kBg);
  for (int i = 0; i < 150; ++i) HandOff(kBg, 2 * kMiB, "late.bin");
  watcher_.reset();
  EXPECT_FALSE(
      bearer_.logger->Find(commons::log::Level::kDebug, "Stopping traffic reporter daemon").empty());
}

}  // namespace
}  // namespace p2p::client::traffic_watcher
