// A CommonConfig held in memory, for tests and tools: values set whole, read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "p2p/common/config/common_config.h"

namespace p2p::common::config {

// What an in-memory configuration answers, with the defaults of the tracker's configuration.
struct CommonConfigValues {
  GenericLogConfigAdapter ApplicationLog;
  GenericLogConfigAdapter MetricsLog;
  GenericLogConfigAdapter RequestLog;
  GenericLogConfigAdapter TrafficLog;
  commons::log::LoggerLevel LogLevel = "info";
  std::string DepotryUrl = "http://localhost:8081";
  std::string DepotryUrlCore = "http://localhost:8081";
  std::string DepotryUrlExtension = "/";
  int64_t HttpClientMaxConnections = 50;
  std::string JoinKey;
  int64_t MaximumPeersToServe = 60;
  commons::Duration MinimumPeerUnavailableLeeway = std::chrono::seconds(30);
  std::string ParentGroup = "default-group";
  std::string SelfGroup = "default-group";
  int64_t SubpieceSize = 524288;
  int64_t UploadRateLimit = 0;
  commons::Duration SubpieceWriteTimeout = CommonConfig::kDefaultSubpieceWriteTimeout;
};

class InMemoryCommonConfig final : public CommonConfig {
 public:
  explicit InMemoryCommonConfig(CommonConfigValues values = {}) : values_(std::move(values)) {}

  // Replaces every value at once.
  void Set(CommonConfigValues values) {
    std::lock_guard lock(mu_);
    values_ = std::move(values);
  }
  CommonConfigValues Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }

  GenericLogConfigAdapter GetApplicationLogConfig() const override {
    return Get(&CommonConfigValues::ApplicationLog);
  }
  commons::log::LoggerLevel GetLogLevel() const override {
    return Get(&CommonConfigValues::LogLevel);
  }
  GenericLogConfigAdapter GetMetricsLogConfig() const override {
    return Get(&CommonConfigValues::MetricsLog);
  }
  GenericLogConfigAdapter GetRequestLogConfig() const override {
    return Get(&CommonConfigValues::RequestLog);
  }
  GenericLogConfigAdapter GetTrafficLogConfig() const override {
    return Get(&CommonConfigValues::TrafficLog);
  }
  std::string GetDepotryUrl() const override { return Get(&CommonConfigValues::DepotryUrl); }
  std::string GetDepotryUrlCore() const override {
    return Get(&CommonConfigValues::DepotryUrlCore);
  }
  std::string GetDepotryUrlExtension() const override {
    return Get(&CommonConfigValues::DepotryUrlExtension);
  }
  int64_t GetHttpClientMaxConnections() const override {
    return Get(&CommonConfigValues::HttpClientMaxConnections);
  }
  std::string GetJoinKey() const override { return Get(&CommonConfigValues::JoinKey); }
  int64_t GetMaximumPeersToServe() const override {
    return Get(&CommonConfigValues::MaximumPeersToServe);
  }
  commons::Duration GetMinimumPeerUnavailableLeeway() const override {
    return Get(&CommonConfigValues::MinimumPeerUnavailableLeeway);
  }
  std::string GetParentGroup() const override { return Get(&CommonConfigValues::ParentGroup); }
  std::string GetSelfGroup() const override { return Get(&CommonConfigValues::SelfGroup); }
  int64_t GetSubpieceSize() const override { return Get(&CommonConfigValues::SubpieceSize); }
  int64_t GetUploadRateLimit() const override { return Get(&CommonConfigValues::UploadRateLimit); }
  commons::Duration GetSubpieceWriteTimeout() const override {
    return Get(&CommonConfigValues::SubpieceWriteTimeout);
  }

 private:
  template <class F>
  F Get(F CommonConfigValues::*field) const {
    std::lock_guard lock(mu_);
    return values_.*field;
  }

  mutable std::mutex mu_;
  CommonConfigValues values_;
};

}  // namespace p2p::common::config
