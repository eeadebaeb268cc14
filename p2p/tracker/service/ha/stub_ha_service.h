// A cluster service that does nothing, for tests of components that only need some of its
// operations: a test's fake overrides those and inherits the rest. No leader, no records, no
// daemon; every call succeeds with an empty answer.
#pragma once

#include <optional>
#include <string>

#include "p2p/tracker/service/ha/ha_service.h"

namespace p2p::tracker::service::ha {

class StubHaService : public HaService {
 public:
  commons::Result<commons::Context> AppendRouteToLeader(const commons::Context& ctx) override {
    return ctx;
  }
  commons::Result<std::string> AttemptToWriteAndGetInitialJoinKey(
      const commons::Context&) override {
    return std::string();
  }
  commons::Result<LeaderDetails> CompeteOnLeaderPosition(const commons::Context&) override {
    return LeaderDetails{};
  }
  commons::Result<std::string> GenerateAndAttemptToSetJoinKey(
      const commons::Context&, std::optional<ConfigEntity>) override {
    return std::string();
  }
  commons::Result<StoredRecord<KeyDetails>> GetJoinKeyFromConfig(const commons::Context&) override {
    return StoredRecord<KeyDetails>{};
  }
  commons::Result<StoredRecord<LeaderDetails>> GetLeaderFromConfig(
      const commons::Context&) override {
    return StoredRecord<LeaderDetails>{};
  }
  int64_t GetRevision(const commons::Context&) override { return 0; }
  commons::Status HandleStaleLeader(const commons::Context&) override { return {}; }
  void RegisterLeaderHandler(const commons::Context&, LeaderReaction) override {}
  void RegisterProxyHandler(const commons::Context&, FollowerReaction) override {}
  void ReportErrorToDaemon(const commons::Context&, int64_t) override {}
  void StartHaDaemon(const commons::Context&) override {}
  void StopHaDaemon() override {}
  std::optional<LeaderDetails> CurrentLeader() const override { return std::nullopt; }
};

}  // namespace p2p::tracker::service::ha
