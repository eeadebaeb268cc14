// A cluster service over the in-memory store (fake_platform_config.h) with a connection factory
// that counts its dials and can be told to fail one, for the cluster service's tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "p2p/tracker/service/ha/ha_service.h"

namespace p2p::tracker::service::ha {

struct HaOptions {
  std::string joinKey{};
  std::string nodeId = "node-a";
  bool withConnFactory = true;
  commons::Duration daemonReadPause = std::chrono::milliseconds(10);
  // Another node's service over the same store; a new store when null.
  std::shared_ptr<FakePlatformConfig> store{};
};

struct HaFixture {
  explicit HaFixture(HaOptions options = {}) {
    auto c = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    c->JoinKey = options.joinKey;
    c->NodeId = options.nodeId;
    c->SelfAddress = "localhost:8852";
    config = c;
    if (options.store) store = options.store;
    ConnFactory factory;
    if (options.withConnFactory) {
      factory = [this](const LeaderDetails&) -> commons::Result<std::shared_ptr<grpc::Channel>> {
        const int n = ++dials;
        if (n == failDial) return commons::Unexpected(commons::Errorf("router is down"));
        return std::shared_ptr<grpc::Channel>();
      };
    }
    ha = NewHaService(commons::Context::Background(), bearer, config, nullptr, store,
                      std::move(factory), options.daemonReadPause);
  }
  std::vector<std::string> Lines() { return sink->Lines(); }
  int CountLines(const std::string& text) {
    auto lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<FakePlatformConfig> store = std::make_shared<FakePlatformConfig>();
  p2p::tracker::config::TrackerConfigPtr config;
  std::atomic<int> dials = 0;
  // The dial with this number (from 1) fails; 0: none.
  std::atomic<int> failDial = 0;
  HaServicePtr ha;
};

inline std::string LeaderJson(const std::string& nodeId) {
  return R"({"address":")" + nodeId + R"(:8852","node_id":")" + nodeId + R"("})";
}

// Polls `done` until it holds or 10 s pass; whether it held.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace p2p::tracker::service::ha
