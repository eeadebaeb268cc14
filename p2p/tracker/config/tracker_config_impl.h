// The tracker's configuration record and its loader.
//
//   auto config = ParseTrackerConfig(ctx, {{"ferrant.p2p.tracker.nodeId", nodeId}, ...}, home);
//
// ParseTrackerConfig loads the home's system.yaml with `manualEnv` as load defaults (the
// environment and the file win over them), decodes the whole tree into GeneralCfg (keys match
// field names in any case; see TrackerConfigBinding), attaches the home and replaces
// depotryUrlCore and depotryUrlExtension with the split of the Depotry URL. It fails with the
// decoder's error or, for a Depotry URL that does not parse, the parser's.
//
// The peer's lean tracker fills a TrackerConfigImpl directly, without a home (see the contract
// of GetPiecesDiskCachePath in tracker_config.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/sysenv/home/home.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "p2p/tracker/config/tracker_config.h"

namespace p2p::tracker::config {

class TrackerConfigImpl final : public TrackerConfig {
 public:
  int64_t Port = 0;
  int64_t InternalPort = 0;
  int64_t InsecurePort = 0;
  std::string SelfAddress;
  std::string SelfGroup;
  std::string ParentGroup;
  bool ForceInsecureServer = false;
  int64_t MinimumPeerUnavailableLeewayMillis = 0;
  int64_t UploadRateLimitKb = 0;
  int64_t SubpieceSize = 0;
  int64_t MaximumPeersToServe = 0;
  int64_t FileInfoCacheSize = 0;
  int64_t PiecesInMemoryCacheSize = 0;
  int64_t MaximumPeersPerFile = 0;
  std::string DepotryUrl;
  std::string AccessUrl;
  int64_t HttpClientMaxConnections = 0;
  std::string JoinKey;
  std::string TrackerServiceId;
  int64_t GenericErrorRetryPeriodSecs = 0;
  int64_t RateLimitSleepRangeSecs = 0;
  int64_t RateLimitSleepMinimumMillis = 0;
  int64_t RateLimitSleepMaximumMillis = 0;
  double ExcludeTrackersFactor = 0;
  std::string NodeId;
  std::string RouterUrl;
  std::string LogLevel;
  int64_t ReportTrackerAvailablePeriodMillis = 0;
  int64_t RefreshPeerTokenPeriodSecs = 0;
  std::string CallHomeCronExpression;
  int64_t CallHomeMetricsCollectionPeriodMillis = 0;
  std::string CallHomeUrl;
  int64_t SlowStrategy = 0;  // nothing reads it
  std::string PiecesDiskCachePath;
  int64_t PiecesDiskCacheExpiryMins = 0;
  int64_t PiecesDiskCacheSize = 0;
  int64_t MinimalPiecesToUsePeerPercent = 0;
  int64_t MinimalPiecesToUsePeerAbsolute = 0;
  int64_t TrafficDbUpdateIntervalSecs = 0;  // no key fills it
  GenericLogConfigAdapter ServiceLog;
  GenericLogConfigAdapter TrafficLog;
  GenericLogConfigAdapter RequestLog;
  GenericLogConfigAdapter MetricsLog;
  int64_t PeerConfigLoadRetries = 0;
  commons::Duration PeerConfigLoadRetriesInitialDelay{0};
  commons::Duration PeerConfigLoadRetriesMaxDelay{0};
  int64_t MaximumMessageSizeMb = 0;
  commons::home::TarvosServiceHomePtr Home;  // no key fills it
  std::string DepotryUrlCore;
  std::string DepotryUrlExtension;

  GenericLogConfigAdapter GetApplicationLogConfig() const override;
  std::string GetDepotryUrl() const override;
  std::string GetDepotryUrlCore() const override;
  std::string GetDepotryUrlExtension() const override;
  std::string GetCallHomeCronExpression() const override;
  commons::Duration GetCallHomeMetricsCollectionPeriod() const override;
  std::string GetCallHomeUrl() const override;
  double GetExcludeTrackersFactor() const override;
  int64_t GetFileInfoCacheSize() const override;
  bool GetForceInsecureServer() const override;
  commons::Duration GetGenericErrorRetryPeriod() const override;
  int64_t GetHttpClientMaxConnections() const override;
  int64_t GetInMemoryPiecesCacheSize() const override;
  int64_t GetInsecurePort() const override;
  int64_t GetInternalPort() const override;
  std::string GetJoinKey() const override;
  commons::log::LoggerLevel GetLogLevel() const override;
  int64_t GetMaximumMessageSizeMb() const override;
  int64_t GetMaximumPeersPerFile() const override;
  int64_t GetMaximumPeersToServe() const override;
  GenericLogConfigAdapter GetMetricsLogConfig() const override;
  int64_t GetMinimalPiecesToUsePeerAbsolute() const override;
  int64_t GetMinimalPiecesToUsePeerPercent() const override;
  commons::Duration GetMinimumPeerUnavailableLeeway() const override;
  std::string GetNodeId() const override;
  std::string GetParentGroup() const override;
  int64_t GetPeerConfigLoadRetries() const override;
  commons::Duration GetPeerConfigLoadRetriesInitialDelay() const override;
  commons::Duration GetPeerConfigLoadRetriesMaxDelay() const override;
  commons::Duration GetPiecesDiskCacheExpiry() const override;
  std::string GetPiecesDiskCachePath() const override;
  int64_t GetPiecesDiskCacheSize() const override;
  int64_t GetPort() const override;
  commons::Duration GetRateLimitSleepMaximum() const override;
  commons::Duration GetRateLimitSleepMinimum() const override;
  commons::Duration GetRateLimitSleepRangeDuration() const override;
  commons::Duration GetRefreshPeerTokenPeriod() const override;
  commons::Duration GetReportTrackerAvailablePeriod() const override;
  GenericLogConfigAdapter GetRequestLogConfig() const override;
  std::string GetRouterUrl() const override;
  std::string GetSelfAddress() const override;
  std::string GetSelfGroup() const override;
  int64_t GetSubpieceSize() const override;
  commons::home::TarvosServiceHomePtr GetTrackerServiceHome() const override;
  std::string GetTrackerServiceId() const override;
  GenericLogConfigAdapter GetTrafficLogConfig() const override;
  commons::Duration GetTrafficUpdatePeriod() const override;
  int64_t GetUploadRateLimit() const override;
  // Not part of TrackerConfig; nothing reads it.
  std::string GetAccessUrl() const;
};

// The nesting from the root of the configuration tree: ferrant -> p2p -> tracker.
struct P2pCfg {
  TrackerConfigImpl Tracker;
};
struct FerrantCfg {
  P2pCfg P2p;
};
struct GeneralCfg {
  FerrantCfg Ferrant;
};

// The record's keys (the log-file records through GenericLogConfigAdapterBinding).
const commons::sysconfig::Binding<TrackerConfigImpl>& TrackerConfigBinding();
const commons::sysconfig::Binding<GeneralCfg>& GeneralCfgBinding();

// `manualEnv` maps full dotted keys to default values.
commons::Result<TrackerConfigPtr> ParseTrackerConfig(
    const commons::Context& ctx, std::map<std::string, commons::sysconfig::Value> manualEnv,
    commons::home::TarvosServiceHomePtr home);

}  // namespace p2p::tracker::config
