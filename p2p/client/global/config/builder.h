// A configuration made from given values, for tests and for the entry's bootstrap logger.
//
//   ClientConfigPtr config = ClientConfigBuilder()
//                                .ServiceHome(home)
//                                .NumberOfDownloadFromPeerWorkers(3)
//                                .Build();
//
// The builder fills in no default: every value left unset reads as its default, so an empty
// builder gives a configuration whose every read is the default. Values are given in the unit
// of their key (minutes for the ...Expiry and ...Mins keys, milliseconds for ...Millis, KB per
// second for the rate limits, bytes for SubpieceSize). The derived Depotry URL parts stay empty.
// Build may be called more than once; each call copies the values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commons/sysenv/home/home.h"
#include "p2p/client/global/config/client_config.h"
#include "p2p/client/global/config/static/static_config_impl.h"
#include "p2p/common/config/client_config.h"

namespace p2p::client::config {

class ClientConfigBuilder {
 public:
  // Static part.
  ClientConfigBuilder& ServiceHome(commons::home::TarvosServiceHomePtr home);
  ClientConfigBuilder& AccessRootCertificate(std::string value);
  ClientConfigBuilder& ServiceLog(GenericLogConfigAdapter value);
  ClientConfigBuilder& DepotryUrl(std::string value);
  ClientConfigBuilder& CertificatesFolderPath(std::string value);
  ClientConfigBuilder& ForceTls(bool value);
  ClientConfigBuilder& Port(int64_t value);
  ClientConfigBuilder& Http(bool value);
  ClientConfigBuilder& HttpClientMaxConnections(int64_t value);
  ClientConfigBuilder& HttpPort(int64_t value);
  ClientConfigBuilder& JoinKey(std::string value);
  ClientConfigBuilder& LogLevel(std::string value);
  ClientConfigBuilder& MaximumMessageSizeMb(int64_t value);
  ClientConfigBuilder& MetricsLog(GenericLogConfigAdapter value);
  ClientConfigBuilder& ParentGroup(std::string value);
  ClientConfigBuilder& ProfilingEnabled(bool value);
  ClientConfigBuilder& RequestLog(GenericLogConfigAdapter value);
  ClientConfigBuilder& SelfGroup(std::string value);
  ClientConfigBuilder& SelfGrpcAddress(std::string value);
  ClientConfigBuilder& SelfHttpAddress(std::string value);
  ClientConfigBuilder& StateFilePath(std::string value);
  ClientConfigBuilder& TestFolderPath(std::string value);
  ClientConfigBuilder& TrackerInitialConnectionUrl(std::string value);
  ClientConfigBuilder& TrackerUrl(std::string value);
  ClientConfigBuilder& TrafficLog(GenericLogConfigAdapter value);
  ClientConfigBuilder& WatchFolder(std::string value);

  // Dynamic part.
  ClientConfigBuilder& AuthnCacheExpiry(int64_t minutes);
  ClientConfigBuilder& AuthnLruCacheEntries(int64_t value);
  ClientConfigBuilder& AuthzCacheExpiry(int64_t minutes);
  ClientConfigBuilder& AuthzLruCacheEntries(int64_t value);
  ClientConfigBuilder& ClientsHeapPiecesCacheMax(int64_t value);
  ClientConfigBuilder& DeleteFileWaitMillis(int64_t value);
  ClientConfigBuilder& DownloadRateLimit(int64_t kbPerSecond);
  ClientConfigBuilder& NumberOfDownloadToRecalculate(int64_t value);
  ClientConfigBuilder& ExcludeTrackersFactor(double value);
  ClientConfigBuilder& ManifestCacheExpiry(int64_t minutes);
  ClientConfigBuilder& ManifestLruCacheEntries(int64_t value);
  ClientConfigBuilder& MaximumCallTimeoutMillis(int64_t value);
  ClientConfigBuilder& MaximumErrorDelayMillis(int64_t value);
  ClientConfigBuilder& MaximumFilesToKeep(int64_t value);
  ClientConfigBuilder& MaximumMBToKeep(int64_t value);
  ClientConfigBuilder& MaximumNumberOfCallRetries(int64_t value);
  ClientConfigBuilder& MaximumPeersToServe(int64_t value);
  ClientConfigBuilder& MinimumPeerUnavailableLeewayMillis(int64_t value);
  ClientConfigBuilder& NumberOfDownloadFromPeerWorkers(int64_t value);
  ClientConfigBuilder& NumberOfDownloadFromTrackerWorkers(int64_t value);
  ClientConfigBuilder& NumberOfDownloadReleaseBundleWorkers(int64_t value);
  ClientConfigBuilder& ReleaseBundleDownloadTimeoutMins(int64_t value);
  ClientConfigBuilder& ReleaseBundleKeys(std::map<std::string, std::string> value);
  ClientConfigBuilder& ReportAvailabilityIntervalMillis(int64_t value);
  ClientConfigBuilder& Rewrite(std::vector<RawTranslator> value);
  ClientConfigBuilder& SkipChecksumVerification(bool value);
  ClientConfigBuilder& StreamShuffleWindowSize(int64_t value);
  ClientConfigBuilder& SubpieceSize(int64_t bytes);
  ClientConfigBuilder& UploadRateLimit(int64_t kbPerSecond);
  ClientConfigBuilder& WatchFolderScanIntervalMillis(int64_t value);

  // A composite over fresh copies of the two parts.
  ClientConfigPtr Build() const;
  static_config::ClientConfigPtr BuildStatic() const;
  std::shared_ptr<const p2p::common::config::ClientConfigImpl> BuildDynamic() const;

 private:
  static_config::ClientConfigImpl static_;
  p2p::common::config::ClientConfigImpl dynamic_;
};

}  // namespace p2p::client::config
