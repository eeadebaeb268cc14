// The tracker's static configuration: read once at start-up from the section
// "ferrant.p2p.tracker" of system.yaml (ParseTrackerConfig, tracker_config_impl.h) and handed to
// every tracker component. The record is never changed afterwards.
//
// Every getter applies its own default, so a missing section or key is never an error:
// - integer keys ending in a unit (Millis, Secs, Mins) are multiplied in 64-bit nanoseconds; a
//   product that is zero, negative or would overflow gives the default;
// - other integer and text defaults apply only at exactly 0 or the empty text;
// - GetExcludeTrackersFactor is 2 only at exactly 0 (not-a-number is returned as it is).
// Getters compute their value on every call, never fail and are safe from any thread.
//
// GetPiecesDiskCachePath falls back to the data folder of the record's service home. A record
// filled without a home (the peer's lean tracker fills one directly) must never ask for it; it
// then answers the empty text.
//
// The same record is the CommonConfig (and LogConfig) of the shared library: the getters that
// interface declares (log level and log files, the Depotry URL and its two parts, the connection
// limit, join key, peers to serve, leeway, groups, sub-piece size, upload rate) are part of this
// interface too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commons/base/duration.h"
#include "commons/sysenv/home/home.h"
#include "p2p/common/config/common_config.h"

namespace p2p::tracker::config {

using p2p::common::GenericLogConfigAdapter;

class TrackerConfig : public p2p::common::config::CommonConfig {
 public:
  // In the order of the tracker's configuration interface; those of CommonConfig are inherited.
  virtual std::string GetCallHomeCronExpression() const = 0;
  virtual commons::Duration GetCallHomeMetricsCollectionPeriod() const = 0;
  virtual std::string GetCallHomeUrl() const = 0;
  virtual double GetExcludeTrackersFactor() const = 0;
  virtual int64_t GetFileInfoCacheSize() const = 0;
  virtual bool GetForceInsecureServer() const = 0;
  virtual commons::Duration GetGenericErrorRetryPeriod() const = 0;
  virtual int64_t GetInMemoryPiecesCacheSize() const = 0;
  virtual int64_t GetInsecurePort() const = 0;
  virtual int64_t GetInternalPort() const = 0;
  virtual int64_t GetMaximumMessageSizeMb() const = 0;
  virtual int64_t GetMaximumPeersPerFile() const = 0;
  virtual int64_t GetMinimalPiecesToUsePeerAbsolute() const = 0;
  virtual int64_t GetMinimalPiecesToUsePeerPercent() const = 0;
  virtual std::string GetNodeId() const = 0;
  virtual int64_t GetPeerConfigLoadRetries() const = 0;
  virtual commons::Duration GetPeerConfigLoadRetriesInitialDelay() const = 0;
  virtual commons::Duration GetPeerConfigLoadRetriesMaxDelay() const = 0;
  virtual commons::Duration GetPiecesDiskCacheExpiry() const = 0;
  virtual std::string GetPiecesDiskCachePath() const = 0;
  virtual int64_t GetPiecesDiskCacheSize() const = 0;
  virtual int64_t GetPort() const = 0;
  virtual commons::Duration GetRateLimitSleepMaximum() const = 0;
  virtual commons::Duration GetRateLimitSleepMinimum() const = 0;
  virtual commons::Duration GetRateLimitSleepRangeDuration() const = 0;
  virtual commons::Duration GetRefreshPeerTokenPeriod() const = 0;
  virtual commons::Duration GetReportTrackerAvailablePeriod() const = 0;
  virtual std::string GetRouterUrl() const = 0;
  virtual std::string GetSelfAddress() const = 0;
  // Null for a record filled without a home.
  virtual commons::home::TarvosServiceHomePtr GetTrackerServiceHome() const = 0;
  virtual std::string GetTrackerServiceId() const = 0;
  virtual commons::Duration GetTrafficUpdatePeriod() const = 0;
};
using TrackerConfigPtr = std::shared_ptr<const TrackerConfig>;

}  // namespace p2p::tracker::config
