// Test doubles of the usage tests: a store that carries out atomic updates (and can fail them or
// hold them at a gate), a logger bearer that keeps the service and traffic lines apart, and a
// cluster service whose role switches the test drives.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/client/platform_config/platform_config_service.h"
#include "commons/base/format.h"
#include "commons/log/logger.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/service/ha/stub_ha_service.h"

namespace p2p::tracker::service::usage_recorder::testing {

namespace pc = access_client::platform_config;

class TrafficStore final : public pc::PlatformConfigService {
 public:
  void AddChangeConsumer(pc::ChangeConsumer) override {}
  void AddFactory(const std::string& key, pc::ConfigFactory factory) override {
    std::lock_guard lock(mu_);
    factories_[key] = std::move(factory);
  }
  commons::Status AtomicUpdate(const commons::Context& ctx, const std::string& key,
                               pc::Apply apply) override {
    std::unique_lock lock(mu_);
    ++updates_;
    changed_.notify_all();
    // The context ends without a notification: look again now and then.
    while (closed_ && !ctx.Done()) changed_.wait_for(lock, std::chrono::milliseconds(10));
    if (ctx.Done()) return commons::Unexpected(commons::Errorf("context ended"));
    if (failUpdates_ > 0) {
      --failUpdates_;
      return commons::Unexpected(commons::Errorf("store is down"));
    }
    std::shared_ptr<pc::ConfigValue> current;
    if (auto it = texts_.find(key); it != texts_.end()) {
      current = factories_.at(key)();
      if (auto ok = current->FromJson(it->second); !ok) return ok;
    }
    auto next = apply(std::move(current));
    if (!next) return commons::Unexpected(next.error());
    auto text = (*next)->ToJson();
    if (!text) return commons::Unexpected(text.error());
    texts_[key] = *text;
    ++writes_;
    changed_.notify_all();
    return {};
  }
  commons::Result<std::optional<pc::ConfigEntity>> GetConfig(const commons::Context&,
                                                             const std::string& key) override {
    std::lock_guard lock(mu_);
    if (failReads) return commons::Unexpected(commons::Errorf("store is down"));
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::optional<pc::ConfigEntity>();
    auto value = factories_.at(key)();
    if (auto ok = value->FromJson(it->second); !ok) return commons::Unexpected(ok.error());
    return std::optional(pc::ConfigEntity(key, std::move(value)));
  }
  commons::Status SetConfig(const commons::Context&, const pc::ConfigEntity&) override {
    return commons::Unexpected(commons::Errorf("not used by the usage recorder"));
  }

  void Put(const std::string& key, std::string json) {
    std::lock_guard lock(mu_);
    texts_[key] = std::move(json);
  }
  std::optional<std::string> Stored(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }
  // The next n updates fail.
  void FailUpdates(int n) {
    std::lock_guard lock(mu_);
    failUpdates_ = n;
  }
  // While closed, updates wait at the gate.
  void SetGate(bool closed) {
    std::lock_guard lock(mu_);
    closed_ = closed;
    changed_.notify_all();
  }
  // Waits until at least n updates began (true) or 30 s passed.
  bool WaitUpdates(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return updates_ >= n; });
  }
  bool WaitWrites(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_ >= n; });
  }
  int Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  bool failReads = false;  // set before use

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, pc::ConfigFactory> factories_;
  std::map<std::string, std::string> texts_;
  int failUpdates_ = 0;
  bool closed_ = false;
  int updates_ = 0;
  int writes_ = 0;
};

// Service lines into one sink, traffic lines into another.
class UsageBearer final : public p2p::common::LoggerBearer {
 public:
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NewStandardLogger([] { return "trace"; },
                                           commons::log::EventLogger(service), {});
  }
  commons::log::LoggerPtr GetTrafficLogger() const override {
    return commons::log::NewStandardLogger([] { return "info"; },
                                           commons::log::EventLogger(traffic), {});
  }
  std::shared_ptr<p2p::common::authentication::LineSink> service =
      std::make_shared<p2p::common::authentication::LineSink>();
  std::shared_ptr<p2p::common::authentication::LineSink> traffic =
      std::make_shared<p2p::common::authentication::LineSink>();
};

// Keeps the reactions; the test switches the roles.
class SwitchedHaService final : public p2p::tracker::service::ha::StubHaService {
 public:
  commons::Result<ha::StoredRecord<ha::LeaderDetails>> GetLeaderFromConfig(
      const commons::Context&) override {
    return ha::StoredRecord<ha::LeaderDetails>{};
  }
  void RegisterLeaderHandler(const commons::Context&, ha::LeaderReaction reaction) override {
    leaderReactions.push_back(std::move(reaction));
  }
  void RegisterProxyHandler(const commons::Context&, ha::FollowerReaction reaction) override {
    proxyReactions.push_back(std::move(reaction));
  }
  std::optional<ha::LeaderDetails> CurrentLeader() const override { return std::nullopt; }

  void BecomeLeader() {
    for (auto& r : leaderReactions) r(commons::Context::Background());
  }
  void BecomeFollower(std::shared_ptr<grpc::Channel> connection = nullptr) {
    for (auto& r : proxyReactions) r(commons::Context::Background(), connection);
  }

  std::vector<ha::LeaderReaction> leaderReactions;
  std::vector<ha::FollowerReaction> proxyReactions;
};

}  // namespace p2p::tracker::service::usage_recorder::testing
