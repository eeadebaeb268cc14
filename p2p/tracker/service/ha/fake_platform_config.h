// Test double of the platform configuration store: JSON texts by key with a revision each,
// decoded through the registered factories like the real service, and switches that make reads
// fail or the next write lose to another node's value.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "access/client/platform_config/platform_config_service.h"
#include "commons/base/format.h"

namespace p2p::tracker::service::ha {

class FakePlatformConfig final : public access_client::platform_config::PlatformConfigService {
 public:
  void AddChangeConsumer(access_client::platform_config::ChangeConsumer) override {}
  void AddFactory(const std::string& key,
                  access_client::platform_config::ConfigFactory factory) override {
    std::lock_guard lock(mu_);
    factories_[key] = std::move(factory);
  }
  commons::Status AtomicUpdate(const commons::Context&, const std::string&,
                               access_client::platform_config::Apply) override {
    return commons::Unexpected(commons::Errorf("not supported by the fake"));
  }
  commons::Result<std::optional<access_client::platform_config::ConfigEntity>> GetConfig(
      const commons::Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    ++reads;
    if (failReads) return commons::Unexpected(commons::Errorf("store is down"));
    if (noEntry) return std::optional<access_client::platform_config::ConfigEntity>();
    access_client::platform_config::ConfigEntity entity(key, nullptr);
    auto it = texts_.find(key);
    if (it != texts_.end()) {
      auto value = factories_.at(key)();
      if (auto decoded = value->FromJson(it->second); !decoded) {
        return commons::Unexpected(decoded.error());
      }
      entity.Data = std::move(value);
    }
    return std::optional(std::move(entity));
  }
  commons::Status SetConfig(const commons::Context&,
                            const access_client::platform_config::ConfigEntity& entity) override {
    std::lock_guard lock(mu_);
    if (loseNextWriteTo) {
      texts_[entity.ConfigKey] = *std::exchange(loseNextWriteTo, std::nullopt);
      return commons::Unexpected(commons::Errorf("input data is based on old revision"));
    }
    if (failWrites) return commons::Unexpected(commons::Errorf("store refuses writes"));
    auto text = entity.Data->ToJson();
    if (!text) return commons::Unexpected(text.error());
    texts_[entity.ConfigKey] = *text;
    ++writes;
    return {};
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

  // Set before use; read by the test after.
  bool failReads = false;
  bool failWrites = false;
  bool noEntry = false;
  // The next write is refused and this text is stored instead, as if another node wrote first.
  std::optional<std::string> loseNextWriteTo;
  int reads = 0;
  int writes = 0;

 private:
  std::mutex mu_;
  std::map<std::string, access_client::platform_config::ConfigFactory> factories_;
  std::map<std::string, std::string> texts_;
};

}  // namespace p2p::tracker::service::ha
