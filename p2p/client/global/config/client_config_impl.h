// The composite configuration behind client_config.h.
#pragma once

#include "p2p/client/global/config/client_config.h"

namespace p2p::client::config {

class ClientConfigImpl final : public ClientConfig {
 public:
  // Both parts must not be null.
  ClientConfigImpl(static_config::ClientConfigPtr staticConfig, DynamicConfigPtr dynamicConfig);

  std::string GetAccessRootCertificate() const override;
  GenericLogConfigAdapter GetApplicationLogConfig() const override;
  std::string GetDepotryUrl() const override;
  std::string GetDepotryUrlCore() const override;
  std::string GetDepotryUrlExtension() const override;
  commons::Duration GetAuthnCacheExpiry() const override;
  int64_t GetAuthnLruCacheSize() const override;
  commons::Duration GetAuthzCacheExpiry() const override;
  int64_t GetAuthzLruCacheSize() const override;
  std::string GetCertificatesFolderPath() const override;
  int64_t GetClientsHeapPiecesCacheMax() const override;
  commons::Duration GetDeleteFileWait() const override;
  int64_t GetDownloadRateLimit() const override;
  int64_t GetDownloadsToRecalculateFactor() const override;
  DynamicConfigPtr GetDynamicConfig() const override;
  double GetExcludeTrackersFactor() const override;
  bool GetForceTls() const override;
  int64_t GetGrpcPort() const override;
  bool GetHttp() const override;
  int64_t GetHttpClientMaxConnections() const override;
  int64_t GetHttpPort() const override;
  std::string GetJoinKey() const override;
  commons::log::LoggerLevel GetLogLevel() const override;
  commons::Duration GetManifestCacheExpiry() const override;
  int64_t GetManifestLruCacheSize() const override;
  commons::Duration GetMaximumCallTimeout() const override;
  commons::Duration GetMaximumErrorDelay() const override;
  int64_t GetMaximumFilesToKeep() const override;
  int64_t GetMaximumMBToKeep() const override;
  int64_t GetMaximumMessageSizeMb() const override;
  int64_t GetMaximumNumberOfCallRetries() const override;
  int64_t GetMaximumPeersToServe() const override;
  GenericLogConfigAdapter GetMetricsLogConfig() const override;
  commons::Duration GetMinimumPeerUnavailableLeeway() const override;
  int64_t GetNumberOfDownloadFromPeerWorkers() const override;
  int64_t GetNumberOfDownloadFromTrackerWorkers() const override;
  int64_t GetNumberOfDownloadReleaseBundleWorkers() const override;
  std::string GetParentGroup() const override;
  bool GetProfilingEnabled() const override;
  commons::Duration GetReleaseBundleDownloadTimeout() const override;
  const std::map<std::string, std::string>& GetReleaseBundleKeys() const override;
  commons::Duration GetReportAvailabilityInterval() const override;
  GenericLogConfigAdapter GetRequestLogConfig() const override;
  const std::vector<RawTranslator>& GetRewrite() const override;
  std::string GetSelfGroup() const override;
  std::string GetSelfGrpcAddress() const override;
  std::string GetSelfHttpAddress() const override;
  bool GetSkipChecksumVerification() const override;
  bool GetSkipDockerCache() const override;
  std::string GetStateFilePath() const override;
  static_config::ClientConfigPtr GetStaticConfig() const override;
  int64_t GetStreamShuffleWindowSize() const override;
  int64_t GetSubpieceSize() const override;
  std::string GetTestFolderPath() const override;
  std::string GetTrackerInitialConnectionUrl() const override;
  std::string GetTrackerUrl() const override;
  GenericLogConfigAdapter GetTrafficLogConfig() const override;
  int64_t GetUploadRateLimit() const override;
  std::string GetWatchFolder() const override;
  commons::Duration GetWatchFolderScanInterval() const override;
  void SetSelfGrpcAddress(std::string address) override;
  void SetSelfHttpAddress(std::string address) override;

 private:
  const static_config::ClientConfigPtr staticConfig_;
  const DynamicConfigPtr dynamicConfig_;
};

}  // namespace p2p::client::config
