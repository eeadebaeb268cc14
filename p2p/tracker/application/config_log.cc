#include <string>
#include <string_view>
#include <vector>

#include "commons/base/duration.h"
#include "commons/base/format.h"
#include "p2p/tracker/application/tracker.h"
#include "p2p/tracker/config/tracker_config_impl.h"

namespace p2p::tracker::application {
namespace {

using p2p::common::GenericLogConfigAdapter;

std::string BoolText(bool b) { return b ? "true" : "false"; }

// A log file's settings as items of their own, named "<record>.<field>", so that each default
// is dropped like any other.
std::string LogFileText(std::string_view name, const GenericLogConfigAdapter& f) {
  return commons::Sprintf(
      "%s.LogFileName:%s %s.MaxSizeInMb:%d %s.MaxAmountOfFiles:%d %s.MaxAgeInDays:%d "
      "%s.Decompress:%s %s.KeepLastDecompressed:%d %s.ConsoleOut:%s "
      "%s.RotationIntervalSeconds:%d",
      name, f.LogFileName, name, f.MaxSizeInMb, name, f.MaxAmountOfFiles, name, f.MaxAgeInDays,
      name, BoolText(f.Decompress), name, f.KeepLastDecompressed, name, BoolText(f.ConsoleOut),
      name, f.RotationIntervalSeconds);
}

// Every field of the record, in record order, as name:value items between blanks.
std::string RecordText(const p2p::tracker::config::TrackerConfigImpl& c) {
  std::vector<std::pair<std::string, std::string>> items = {
      {"Port", std::to_string(c.Port)},
      {"InternalPort", std::to_string(c.InternalPort)},
      {"InsecurePort", std::to_string(c.InsecurePort)},
      {"SelfAddress", c.SelfAddress},
      {"SelfGroup", c.SelfGroup},
      {"ParentGroup", c.ParentGroup},
      {"ForceInsecureServer", BoolText(c.ForceInsecureServer)},
      {"MinimumPeerUnavailableLeewayMillis", std::to_string(c.MinimumPeerUnavailableLeewayMillis)},
      {"UploadRateLimitKb", std::to_string(c.UploadRateLimitKb)},
      {"SubpieceSize", std::to_string(c.SubpieceSize)},
      {"MaximumPeersToServe", std::to_string(c.MaximumPeersToServe)},
      {"FileInfoCacheSize", std::to_string(c.FileInfoCacheSize)},
      {"PiecesInMemoryCacheSize", std::to_string(c.PiecesInMemoryCacheSize)},
      {"MaximumPeersPerFile", std::to_string(c.MaximumPeersPerFile)},
      {"DepotryUrl", MaskUserInfo(c.DepotryUrl)},
      {"AccessUrl", MaskUserInfo(c.AccessUrl)},
      {"HttpClientMaxConnections", std::to_string(c.HttpClientMaxConnections)},
      {"JoinKey", ""},  // never its value, whatever it holds
      {"TrackerServiceId", c.TrackerServiceId},
      {"GenericErrorRetryPeriodSecs", std::to_string(c.GenericErrorRetryPeriodSecs)},
      {"RateLimitSleepRangeSecs", std::to_string(c.RateLimitSleepRangeSecs)},
      {"RateLimitSleepMinimumMillis", std::to_string(c.RateLimitSleepMinimumMillis)},
      {"RateLimitSleepMaximumMillis", std::to_string(c.RateLimitSleepMaximumMillis)},
      {"ExcludeTrackersFactor", commons::Sprintf("%g", c.ExcludeTrackersFactor)},
      {"NodeId", c.NodeId},
      {"RouterUrl", MaskUserInfo(c.RouterUrl)},
      {"LogLevel", c.LogLevel},
      {"ReportTrackerAvailablePeriodMillis", std::to_string(c.ReportTrackerAvailablePeriodMillis)},
      {"RefreshPeerTokenPeriodSecs", std::to_string(c.RefreshPeerTokenPeriodSecs)},
      {"CallHomeCronExpression", c.CallHomeCronExpression},
      {"CallHomeMetricsCollectionPeriodMillis",
       std::to_string(c.CallHomeMetricsCollectionPeriodMillis)},
      {"CallHomeUrl", MaskUserInfo(c.CallHomeUrl)},
      {"SlowStrategy", std::to_string(c.SlowStrategy)},
      {"PiecesDiskCachePath", c.PiecesDiskCachePath},
      {"PiecesDiskCacheExpiryMins", std::to_string(c.PiecesDiskCacheExpiryMins)},
      {"PiecesDiskCacheSize", std::to_string(c.PiecesDiskCacheSize)},
      {"MinimalPiecesToUsePeerPercent", std::to_string(c.MinimalPiecesToUsePeerPercent)},
      {"MinimalPiecesToUsePeerAbsolute", std::to_string(c.MinimalPiecesToUsePeerAbsolute)},
      {"TrafficDbUpdateIntervalSecs", std::to_string(c.TrafficDbUpdateIntervalSecs)},
      {"", LogFileText("ServiceLog", c.ServiceLog)},
      {"", LogFileText("TrafficLog", c.TrafficLog)},
      {"", LogFileText("RequestLog", c.RequestLog)},
      {"", LogFileText("MetricsLog", c.MetricsLog)},
      {"PeerConfigLoadRetries", std::to_string(c.PeerConfigLoadRetries)},
      {"PeerConfigLoadRetriesInitialDelay",
       commons::FormatDuration(c.PeerConfigLoadRetriesInitialDelay)},
      {"PeerConfigLoadRetriesMaxDelay", commons::FormatDuration(c.PeerConfigLoadRetriesMaxDelay)},
      {"MaximumMessageSizeMb", std::to_string(c.MaximumMessageSizeMb)},
      {"DepotryUrlCore", MaskUserInfo(c.DepotryUrlCore)},
      {"DepotryUrlExtension", c.DepotryUrlExtension},
  };
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out.push_back(' ');
    out += name.empty() ? value : name + ":" + value;
  }
  return out;
}

bool isDefaultValue(std::string_view item) {
  return item.ends_with(":") || item.ends_with("0") || item.ends_with("0s") ||
         item.ends_with("false");
}

}  // namespace

std::string TrackerConfigLogText(const p2p::tracker::config::TrackerConfig& config) {
  const auto* record = dynamic_cast<const p2p::tracker::config::TrackerConfigImpl*>(&config);
  if (record == nullptr) return "";
  const std::string whole = RecordText(*record);
  const std::string_view items(whole);
  std::string out;
  size_t pos = 0;
  while (pos <= items.size()) {
    size_t blank = items.find(' ', pos);
    if (blank == std::string_view::npos) blank = items.size();
    std::string_view item = items.substr(pos, blank - pos);
    if (!item.empty() && item.find("JoinKey") == std::string_view::npos && !isDefaultValue(item)) {
      out.append(item);
      out.append("; ");
    }
    pos = blank + 1;
  }
  return out;
}

void LogTrackerConfig(const commons::Context& ctx, commons::log::Logger& logger,
                      const p2p::tracker::config::TrackerConfig& config) {
  logger.Infofc(ctx, "Starting tracker with configuration - %+v", TrackerConfigLogText(config));
}

}  // namespace p2p::tracker::application
