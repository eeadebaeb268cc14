#include "p2p/tracker/config/tracker_config_impl.h"

#include <limits>
#include <memory>
#include <utility>

#include "commons/base/format.h"
#include "p2p/common/application/application.h"

namespace p2p::tracker::config {
namespace {

using commons::Duration;
using commons::sysconfig::Binding;
using commons::sysconfig::Field;
using commons::sysconfig::Nested;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kDefaultDepotryUrl = "http://localhost:8081/depotry";

// `value` units of `unit` in nanoseconds; the default when that is not a positive number that
// fits.
template <class Unit>
Duration UnitOrDefault(int64_t value, Unit unit, Duration fallback) {
  const int64_t unitNs = std::chrono::duration_cast<Duration>(unit).count();
  if (value <= 0 || value > std::numeric_limits<int64_t>::max() / unitNs) return fallback;
  return Duration(value * unitNs);
}

int64_t OrDefault(int64_t value, int64_t fallback) { return value == 0 ? fallback : value; }

std::string OrDefault(const std::string& value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

const Binding<TrackerConfigImpl>& TrackerConfigBinding() {
  using T = TrackerConfigImpl;
  const auto& log = p2p::common::GenericLogConfigAdapterBinding();
  static const Binding<T> b{
      Field("port", &T::Port),
      Field("internalPort", &T::InternalPort),
      Field("insecurePort", &T::InsecurePort),
      Field("selfAddress", &T::SelfAddress),
      Field("selfGroup", &T::SelfGroup),
      Field("parentGroup", &T::ParentGroup),
      Field("forceInsecureServer", &T::ForceInsecureServer),
      Field("minimumPeerUnavailableLeewayMillis", &T::MinimumPeerUnavailableLeewayMillis),
      Field("uploadRateLimitKb", &T::UploadRateLimitKb),
      Field("subpieceSize", &T::SubpieceSize),
      Field("maximumPeersToServe", &T::MaximumPeersToServe),
      Field("fileInfoCacheSize", &T::FileInfoCacheSize),
      Field("piecesInMemoryCacheSize", &T::PiecesInMemoryCacheSize),
      Field("maximumPeersPerFile", &T::MaximumPeersPerFile),
      Field("depotryUrl", &T::DepotryUrl),
      Field("accessUrl", &T::AccessUrl),
      Field("httpClientMaxConnections", &T::HttpClientMaxConnections),
      Field("joinKey", &T::JoinKey),
      Field("trackerServiceId", &T::TrackerServiceId),
      Field("genericErrorRetryPeriodSecs", &T::GenericErrorRetryPeriodSecs),
      Field("rateLimitSleepRangeSecs", &T::RateLimitSleepRangeSecs),
      Field("rateLimitSleepMinimumMillis", &T::RateLimitSleepMinimumMillis),
      Field("rateLimitSleepMaximumMillis", &T::RateLimitSleepMaximumMillis),
      Field("excludeTrackersFactor", &T::ExcludeTrackersFactor),
      Field("nodeId", &T::NodeId),
      Field("routerUrl", &T::RouterUrl),
      Field("logLevel", &T::LogLevel),
      Field("reportTrackerAvailablePeriodMillis", &T::ReportTrackerAvailablePeriodMillis),
      Field("refreshPeerTokenPeriodSecs", &T::RefreshPeerTokenPeriodSecs),
      Field("CallHomeCronExpression", &T::CallHomeCronExpression),
      Field("callHomeMetricsCollectionPeriodMillis", &T::CallHomeMetricsCollectionPeriodMillis),
      Field("callHomeUrl", &T::CallHomeUrl),
      Field("slowStrategy", &T::SlowStrategy),
      Field("piecesDiskCachePath", &T::PiecesDiskCachePath),
      Field("piecesDiskCacheExpiryMins", &T::PiecesDiskCacheExpiryMins),
      Field("piecesDiskCacheSize", &T::PiecesDiskCacheSize),
      Field("minimalPiecesToUsePeerPercent", &T::MinimalPiecesToUsePeerPercent),
      Field("minimalPiecesToUsePeerAbsolute", &T::MinimalPiecesToUsePeerAbsolute),
      // trafficDbUpdateIntervalSecs is deliberately not bound: the period is fixed.
      Nested("serviceLog", &T::ServiceLog, log),
      Nested("trafficLog", &T::TrafficLog, log),
      Nested("requestLog", &T::RequestLog, log),
      Nested("metricsLog", &T::MetricsLog, log),
      Field("PeerConfigLoadRetries", &T::PeerConfigLoadRetries),
      Field("PeerConfigLoadRetriesInitialDelay", &T::PeerConfigLoadRetriesInitialDelay),
      Field("PeerConfigLoadRetriesMaxDelay", &T::PeerConfigLoadRetriesMaxDelay),
      Field("maximumMessageSizeMb", &T::MaximumMessageSizeMb),
      Field("depotryUrlCore", &T::DepotryUrlCore),
      Field("depotryUrlExtension", &T::DepotryUrlExtension),
  };
  return b;
}

const Binding<GeneralCfg>& GeneralCfgBinding() {
  static const Binding<P2pCfg> p2p{Nested("tracker", &P2pCfg::Tracker, TrackerConfigBinding())};
  static const Binding<FerrantCfg> ferrant{Nested("p2p", &FerrantCfg::P2p, p2p)};
  static const Binding<GeneralCfg> general{Nested("ferrant", &GeneralCfg::Ferrant, ferrant)};
  return general;
}

commons::Result<TrackerConfigPtr> ParseTrackerConfig(
    const commons::Context& /*ctx*/, std::map<std::string, commons::sysconfig::Value> manualEnv,
    commons::home::TarvosServiceHomePtr home) {
  GeneralCfg general;
  std::string file = home ? home->SystemConfigFile() : std::string();
  auto holder =
      commons::sysconfig::Load(file, {commons::sysconfig::WithDefaultValues(std::move(manualEnv))});
  if (auto s = holder->Unmarshal(&general, GeneralCfgBinding()); !s) {
    return commons::Unexpected(s.error());
  }
  auto record = std::make_shared<TrackerConfigImpl>(std::move(general.Ferrant.P2p.Tracker));
  record->Home = std::move(home);
  const std::string url = record->GetDepotryUrl();
  auto core = p2p::common::application::GetDepotryUrlCore(url);
  if (!core) return commons::Unexpected(core.error());
  auto extension = p2p::common::application::GetDepotryUrlExtension(url);
  if (!extension) return commons::Unexpected(extension.error());
  record->DepotryUrlCore = std::move(*core);
  record->DepotryUrlExtension = std::move(*extension);
  return TrackerConfigPtr(std::move(record));
}

GenericLogConfigAdapter TrackerConfigImpl::GetApplicationLogConfig() const { return ServiceLog; }
std::string TrackerConfigImpl::GetDepotryUrl() const {
  return OrDefault(DepotryUrl, kDefaultDepotryUrl);
}
std::string TrackerConfigImpl::GetDepotryUrlCore() const {
  return OrDefault(DepotryUrlCore, "http://localhost:8081");
}
std::string TrackerConfigImpl::GetDepotryUrlExtension() const {
  return OrDefault(DepotryUrlExtension, "/depotry");
}
std::string TrackerConfigImpl::GetCallHomeCronExpression() const { return CallHomeCronExpression; }
Duration TrackerConfigImpl::GetCallHomeMetricsCollectionPeriod() const {
  return UnitOrDefault(CallHomeMetricsCollectionPeriodMillis, milliseconds(1), minutes(30));
}
std::string TrackerConfigImpl::GetCallHomeUrl() const {
  if (!CallHomeUrl.empty()) return CallHomeUrl;
  return GetRouterUrl() + "/depotry/api/system/usage";
}
double TrackerConfigImpl::GetExcludeTrackersFactor() const {
  return ExcludeTrackersFactor == 0 ? 2 : ExcludeTrackersFactor;
}
int64_t TrackerConfigImpl::GetFileInfoCacheSize() const {
  return OrDefault(FileInfoCacheSize, 100);
}
bool TrackerConfigImpl::GetForceInsecureServer() const { return ForceInsecureServer; }
Duration TrackerConfigImpl::GetGenericErrorRetryPeriod() const {
  return UnitOrDefault(GenericErrorRetryPeriodSecs, seconds(1), seconds(30));
}
int64_t TrackerConfigImpl::GetHttpClientMaxConnections() const {
  return OrDefault(HttpClientMaxConnections, 50);
}
int64_t TrackerConfigImpl::GetInMemoryPiecesCacheSize() const {
  return OrDefault(PiecesInMemoryCacheSize, 500);
}
int64_t TrackerConfigImpl::GetInsecurePort() const { return OrDefault(InsecurePort, 8850); }
int64_t TrackerConfigImpl::GetInternalPort() const { return OrDefault(InternalPort, 8851); }
std::string TrackerConfigImpl::GetJoinKey() const { return JoinKey; }
commons::log::LoggerLevel TrackerConfigImpl::GetLogLevel() const {
  return OrDefault(LogLevel, "info");
}
int64_t TrackerConfigImpl::GetMaximumMessageSizeMb() const {
  return OrDefault(MaximumMessageSizeMb, 2000);
}
int64_t TrackerConfigImpl::GetMaximumPeersPerFile() const {
  return OrDefault(MaximumPeersPerFile, 20);
}
int64_t TrackerConfigImpl::GetMaximumPeersToServe() const {
  return OrDefault(MaximumPeersToServe, 60);
}
GenericLogConfigAdapter TrackerConfigImpl::GetMetricsLogConfig() const { return MetricsLog; }
int64_t TrackerConfigImpl::GetMinimalPiecesToUsePeerAbsolute() const {
  return OrDefault(MinimalPiecesToUsePeerAbsolute, 15);
}
int64_t TrackerConfigImpl::GetMinimalPiecesToUsePeerPercent() const {
  return OrDefault(MinimalPiecesToUsePeerPercent, 10);
}
Duration TrackerConfigImpl::GetMinimumPeerUnavailableLeeway() const {
  return UnitOrDefault(MinimumPeerUnavailableLeewayMillis, milliseconds(1), seconds(30));
}
std::string TrackerConfigImpl::GetNodeId() const { return NodeId; }
std::string TrackerConfigImpl::GetParentGroup() const {
  return OrDefault(ParentGroup, "default-group");
}
int64_t TrackerConfigImpl::GetPeerConfigLoadRetries() const {
  return OrDefault(PeerConfigLoadRetries, 10);
}
Duration TrackerConfigImpl::GetPeerConfigLoadRetriesInitialDelay() const {
  return PeerConfigLoadRetriesInitialDelay.count() < 1 ? seconds(1)
                                                       : PeerConfigLoadRetriesInitialDelay;
}
Duration TrackerConfigImpl::GetPeerConfigLoadRetriesMaxDelay() const {
  return PeerConfigLoadRetriesMaxDelay.count() < 1 ? seconds(30) : PeerConfigLoadRetriesMaxDelay;
}
Duration TrackerConfigImpl::GetPiecesDiskCacheExpiry() const {
  return UnitOrDefault(PiecesDiskCacheExpiryMins, minutes(1), minutes(30));
}
std::string TrackerConfigImpl::GetPiecesDiskCachePath() const {
  if (!PiecesDiskCachePath.empty()) return PiecesDiskCachePath;
  return Home ? Home->DataDir() : std::string();
}
int64_t TrackerConfigImpl::GetPiecesDiskCacheSize() const {
  // A negative memory size turns the memory cache off; its default disk size is then 0, not a
  // second negative size.
  if (PiecesDiskCacheSize != 0) return PiecesDiskCacheSize;
  const int64_t memory = GetInMemoryPiecesCacheSize();
  return memory > 0 ? 4 * memory : 0;
}
int64_t TrackerConfigImpl::GetPort() const { return OrDefault(Port, 8852); }
Duration TrackerConfigImpl::GetRateLimitSleepMaximum() const {
  return UnitOrDefault(RateLimitSleepMaximumMillis, milliseconds(1), milliseconds(100));
}
Duration TrackerConfigImpl::GetRateLimitSleepMinimum() const {
  return UnitOrDefault(RateLimitSleepMinimumMillis, milliseconds(1), milliseconds(5));
}
Duration TrackerConfigImpl::GetRateLimitSleepRangeDuration() const {
  return UnitOrDefault(RateLimitSleepRangeSecs, seconds(1), seconds(10));
}
Duration TrackerConfigImpl::GetRefreshPeerTokenPeriod() const {
  return UnitOrDefault(RefreshPeerTokenPeriodSecs, seconds(1), seconds(2700));
}
Duration TrackerConfigImpl::GetReportTrackerAvailablePeriod() const {
  return UnitOrDefault(ReportTrackerAvailablePeriodMillis, milliseconds(1), seconds(5));
}
GenericLogConfigAdapter TrackerConfigImpl::GetRequestLogConfig() const { return RequestLog; }
std::string TrackerConfigImpl::GetRouterUrl() const { return RouterUrl; }
std::string TrackerConfigImpl::GetSelfAddress() const {
  if (!SelfAddress.empty()) return SelfAddress;
  return commons::Sprintf("%s:%d", "localhost", GetPort());
}
std::string TrackerConfigImpl::GetSelfGroup() const {
  return OrDefault(SelfGroup, "default-group");
}
int64_t TrackerConfigImpl::GetSubpieceSize() const { return OrDefault(SubpieceSize, 524288); }
commons::home::TarvosServiceHomePtr TrackerConfigImpl::GetTrackerServiceHome() const {
  return Home;
}
std::string TrackerConfigImpl::GetTrackerServiceId() const { return TrackerServiceId; }
GenericLogConfigAdapter TrackerConfigImpl::GetTrafficLogConfig() const { return TrafficLog; }
Duration TrackerConfigImpl::GetTrafficUpdatePeriod() const {
  return UnitOrDefault(TrafficDbUpdateIntervalSecs, seconds(1), seconds(30));
}
int64_t TrackerConfigImpl::GetUploadRateLimit() const { return UploadRateLimitKb; }
std::string TrackerConfigImpl::GetAccessUrl() const {
  return OrDefault(AccessUrl, "http://localhost:8046/access");
}

}  // namespace p2p::tracker::config
