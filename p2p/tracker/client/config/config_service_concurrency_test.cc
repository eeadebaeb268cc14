// Readers of the published snapshot while saves, leader loads and follower switches replace it;
// also built under ThreadSanitizer.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "p2p/tracker/service/ha/stub_ha_service.h"

namespace p2p::tracker::client::config {
namespace {

namespace cc = p2p::common::config;
namespace ha = p2p::tracker::service::ha;

class NilBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NilLogger();
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }
};

// Leads whenever asked; the leader record always names this node.
class AlwaysLeader final : public ha::StubHaService {
 public:
  commons::Result<ha::StoredRecord<ha::LeaderDetails>> GetLeaderFromConfig(
      const commons::Context&) override {
    return ha::StoredRecord<ha::LeaderDetails>{{"localhost:1", "me"}, std::nullopt};
  }
  void RegisterLeaderHandler(const commons::Context&, ha::LeaderReaction r) override {
    lead = std::move(r);
  }
  void RegisterProxyHandler(const commons::Context&, ha::FollowerReaction r) override {
    follow = std::move(r);
  }
  std::optional<ha::LeaderDetails> CurrentLeader() const override { return std::nullopt; }

  ha::LeaderReaction lead;
  ha::FollowerReaction follow;
};

TEST(ConfigServiceConcurrency, ReadersSeeWholeSnapshotsWhileTheyAreReplaced) {
  NilBearer bearer;
  auto trackerConfig = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  trackerConfig->NodeId = "me";
  auto store = std::make_shared<ha::FakePlatformConfig>();
  auto cluster = std::make_shared<AlwaysLeader>();
  commons::sysconfig::testutil::TempDir etc;
  std::atomic<int64_t> revision{10};
  {
    auto service = NewService(
        commons::Context::Background(), bearer, trackerConfig, store,
        file::NewService(bearer, etc.path()), nullptr, cluster, [&](int64_t) { return ++revision; },
        cc::DefaultClientConfigValidator());
    ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        while (!stop) {
          auto snap = service->GetSnapshot();
          if (!snap) continue;
          // The bytes belong to the document they came with.
          auto bytes = cc::P2pFromYaml((*snap)->ConfigBytes);
          if (!bytes || !(*bytes == (*snap)->ConfigMeta->GetConfig())) ++torn;
          auto config = service->GetConfig();
          if (config) (void)(*config)->GetMaximumFilesToKeep();
        }
      });
    }
    std::thread writer([&] {
      for (int i = 1; i <= 30; ++i) {
        cc::P2p doc;
        doc.P2P.Peer.MaximumFilesToKeep = i;
        (void)service->Save(commons::Context::Background(), doc);
      }
    });
    std::thread switcher([&] {
      for (int i = 0; i < 5; ++i) {
        cluster->follow(commons::Context::Background(), nullptr);
        cluster->lead(commons::Context::Background());
      }
    });
    writer.join();
    switcher.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    // Leaving the scope joins the leader loads still running.
  }
}

}  // namespace
}  // namespace p2p::tracker::client::config
