// Test double of the platform configuration store: JSON texts by key, each with a revision that
// grows by one with every write, decoded through the registered factories like the real service.
// A write is accepted only when the entry it is based on carries the stored revision (the real
// service sends that + 1), so a write after another node's write is refused. Switches make reads
// or writes fail; a hook runs before each write, where a test lets another node write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "access/client/platform_config/platform_config_service.h"
#include "commons/base/format.h"

namespace access_client::platform_config {
struct ConfigEntityTestAccess {
  static void SetRevision(ConfigEntity& entity, int64_t revision) { entity.revision = revision; }
};
}  // namespace access_client::platform_config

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
    if (failReads || key == failReadsOf) {
      return commons::Unexpected(commons::Errorf("store is down"));
    }
    if (noEntry) return std::optional<access_client::platform_config::ConfigEntity>();
    access_client::platform_config::ConfigEntity entity(key, nullptr);
    auto it = records_.find(key);
    if (it != records_.end()) {
      auto value = factories_.at(key)();
      if (auto decoded = value->FromJson(it->second.text); !decoded) {
        return commons::Unexpected(decoded.error());
      }
      entity.Data = std::move(value);
      access_client::platform_config::ConfigEntityTestAccess::SetRevision(entity,
                                                                          it->second.revision);
    }
    return std::optional(std::move(entity));
  }
  commons::Status SetConfig(const commons::Context&,
                            const access_client::platform_config::ConfigEntity& entity) override {
    if (beforeWrite) beforeWrite();
    std::lock_guard lock(mu_);
    if (loseNextWriteTo) putLocked(entity.ConfigKey, *std::exchange(loseNextWriteTo, {}));
    if (failWrites) return commons::Unexpected(commons::Errorf("store refuses writes"));
    Record& stored = records_[entity.ConfigKey];
    if (entity.Revision() != stored.revision) {
      return commons::Unexpected(commons::Errorf("input data is based on old revision"));
    }
    auto text = entity.Data->ToJson();
    if (!text) return commons::Unexpected(text.error());
    stored.text = *text;
    ++stored.revision;
    ++writes;
    return {};
  }

  // Another node's write: the next revision of the key.
  void Put(const std::string& key, std::string json) {
    std::lock_guard lock(mu_);
    putLocked(key, std::move(json));
  }
  std::optional<std::string> Stored(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = records_.find(key);
    if (it == records_.end() || it->second.revision == 0) return std::nullopt;
    return it->second.text;
  }
  int64_t Revision(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = records_.find(key);
    return it == records_.end() ? 0 : it->second.revision;
  }

  // Set before use or switched while tasks run; read by the test after.
  std::atomic<bool> failReads = false;
  std::atomic<bool> failWrites = false;
  std::atomic<bool> noEntry = false;
  // Set before use: reads of this key fail.
  std::string failReadsOf;
  // Set before use. The next write is refused: this text is stored first, as if another node
  // wrote in between.
  std::optional<std::string> loseNextWriteTo;
  // Set before use. Runs before every write, without the store's lock (it may call Put).
  std::function<void()> beforeWrite;
  std::atomic<int> reads = 0;
  std::atomic<int> writes = 0;

 private:
  struct Record {
    std::string text;
    int64_t revision = 0;
  };
  void putLocked(const std::string& key, std::string json) {
    Record& r = records_[key];
    r.text = std::move(json);
    ++r.revision;
  }

  std::mutex mu_;
  std::map<std::string, access_client::platform_config::ConfigFactory> factories_;
  std::map<std::string, Record> records_;
};

}  // namespace p2p::tracker::service::ha
