#include "p2p/tracker/service/peer/downloading_peer_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/traceid_appender/call_metadata.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/peer_testutil.h"

namespace p2p::tracker::service::peer {
namespace {

using namespace std::chrono_literals;
namespace md = access_client::traceid_appender;
namespace pb = com::tarvos::p2p::v1::tracker;

// One download call as the service made it.
struct DownloadCall {
  commons::Context ctx;
  std::string requester;
  std::string path;
};

// Records the download calls; each call waits until released, so that a test can look at its
// context while it runs.
class DownloadRecorder {
 public:
  p2p::common::bridge::DownloadFunc Func(commons::Status result = {}) {
    return [this, result](const commons::Context& ctx, std::string_view requester,
                          std::string_view path) -> commons::Status {
      std::unique_lock lock(mu_);
      calls_.push_back({ctx, std::string(requester), std::string(path)});
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return result;
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<DownloadCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<DownloadCall> calls_;
  bool released_ = false;
};

std::vector<std::string> OutgoingValues(const commons::Context& ctx, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : md::OutgoingMetadata(ctx)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

class DownloadingPeerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(recorder.Func()); }
  void Make(p2p::common::bridge::DownloadFunc download) {
    auto registry = NewPeerService(config, bearer, nullptr, auth, NewNoNetworkInspectService(),
                                   peerConfig, distribution, SystemNow,
                                   [](const commons::Context&, commons::Duration) {});
    service = GetDownloadingPeerServiceFactory(
        life, bearer,
        [](const commons::Context& c) {
          return md::AppendToOutgoingContext(c, "system-auth", "parent-system-token");
        },
        std::move(download))(registry);
    ASSERT_TRUE(service->RegisterPeer(ctx, TimePoint{}, "child:1", {}, "1.0", "", ""));
  }
  void TearDown() override {
    recorder.Release();
    cancelLife();
  }

  // A child's call: its own system token and two download tokens, as gRPC hands them over.
  commons::Context ChildCall(const commons::Context& parent) {
    return md::WithIncomingMetadata(parent, {{"system-auth", "child-system-token"},
                                             {"user-auth", "child-download-token"},
                                             {"user-auth", "second-token"}});
  }

  bool Logged(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      auto lines = sink->Lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  commons::Context ctx = commons::Context::Background();
  std::pair<commons::Context, commons::CancelFunc> lifePair = commons::WithCancel(ctx);
  commons::Context life = lifePair.first;
  commons::CancelFunc cancelLife = lifePair.second;
  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> config =
      std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  std::shared_ptr<testing::FakePeerAuth> auth = std::make_shared<testing::FakePeerAuth>();
  std::shared_ptr<testing::FakePeerConfig> peerConfig = std::make_shared<testing::FakePeerConfig>();
  std::shared_ptr<testing::RecordingDistribution> distribution =
      std::make_shared<testing::RecordingDistribution>();
  DownloadRecorder recorder;
  PeerServicePtr service;
};

TEST_F(DownloadingPeerServiceTest, EmptyReplyStartsADownloadThatOutlivesTheChildsCall) {
  auto [call, cancelCall] = commons::WithCancel(ctx);
  auto reply = service->GetPeersInfo(ChildCall(call), "child:1", "repo/a.bin", "");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->peers_size(), 0);  // answered before the download ends: it waits for Release
  ASSERT_TRUE(recorder.WaitFor(1));
  cancelCall();

  const DownloadCall got = recorder.Calls().front();
  EXPECT_EQ(got.requester, "child:1");
  EXPECT_EQ(got.path, "repo/a.bin");
  EXPECT_FALSE(got.ctx.Done());
  // Only the child's first download token travels, beside the parent's own system token.
  EXPECT_EQ(OutgoingValues(got.ctx, "user-auth"), std::vector<std::string>{"child-download-token"});
  EXPECT_EQ(OutgoingValues(got.ctx, "system-auth"),
            std::vector<std::string>{"parent-system-token"});
  EXPECT_TRUE(Logged("Found 0 peers to download file repo/a.bin from, downloading file"));
  // The peer's shutdown ends it.
  cancelLife();
  EXPECT_TRUE(got.ctx.Done());
}

TEST_F(DownloadingPeerServiceTest, RefusedRequestsAndRepliesWithPeersStartNothing) {
  // Another child holds the file whole.
  ASSERT_TRUE(service->RegisterPeer(ctx, TimePoint{}, "holder:1", {}, "1.0", "", ""));
  ASSERT_TRUE(service->ReportFile(ctx, TimePoint{}, "holder:1", "repo/held.bin", "",
                                  std::string(1, '\xff'), 100));
  auth->RefusePath("repo/secret.bin");

  struct Case {
    const char* peer;
    const char* path;
    bool ok;
  } cases[] = {
      {"child:1", "repo/secret.bin", false},  // the download token does not match
      {"stranger:1", "repo/a.bin", false},    // not registered here
      {"child:1", "repo/held.bin", true},     // a holder is listed
  };
  for (const Case& c : cases) {
    auto reply = service->GetPeersInfo(ChildCall(ctx), c.peer, c.path, "");
    EXPECT_EQ(static_cast<bool>(reply), c.ok) << c.path;
    if (reply) {
      EXPECT_GT(reply->peers_size(), 0) << c.path;
    }
  }
  std::this_thread::sleep_for(100ms);  // a wrongly started task would have called by now
  EXPECT_TRUE(recorder.Calls().empty());
}

TEST_F(DownloadingPeerServiceTest, AFailedDownloadIsLoggedAndTriedAgainOnTheNextEmptyReply) {
  recorder.Release();
  Make(recorder.Func(commons::Unexpected(commons::Errorf("no peer has it"))));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(service->GetPeersInfo(ChildCall(ctx), "child:1", "repo/b.bin", ""));
  }
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_TRUE(Logged("Failed to populate file repo/b.bin: no peer has it"));
}

TEST_F(DownloadingPeerServiceTest, OtherOperationsPassThrough) {
  EXPECT_EQ(service->GetPeersCount(false), 1);
  ASSERT_TRUE(service->PeerAvailable(ctx, TimePoint{}, "child:1", 100, "", {}, {}));
  EXPECT_EQ(service->GetPeerSnapshots(ctx, true).size(), 1u);
  EXPECT_FALSE(service->PeerAvailable(ctx, TimePoint{}, "stranger:1", 100, "", {}, {}));
  EXPECT_TRUE(recorder.Calls().empty());
}

}  // namespace
}  // namespace p2p::tracker::service::peer
