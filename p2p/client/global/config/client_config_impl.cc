#include "p2p/client/global/config/client_config_impl.h"

#include <cmath>
#include <limits>
#include <utility>

#include "p2p/client/global/config/static/static_config_impl.h"

namespace p2p::client::config {
namespace {

// A count, size or capacity: anything below 1 would stall a pool, size a queue negatively or
// end a retry loop before its first call.
int64_t PositiveOr(int64_t value, int64_t fallback) { return value > 0 ? value : fallback; }

constexpr int64_t kDefaultLruCacheSize = 100;

}  // namespace

ClientConfigPtr NewClientConfig(static_config::ClientConfigPtr staticPart,
                                DynamicConfigPtr dynamicPart) {
  if (!staticPart) staticPart = std::make_shared<static_config::ClientConfigImpl>();
  if (!dynamicPart) dynamicPart = std::make_shared<const p2p::common::config::ClientConfigImpl>();
  return std::make_shared<const ClientConfigImpl>(std::move(staticPart), std::move(dynamicPart));
}

std::shared_ptr<const p2p::common::config::ClientConfigImpl> NewProvisionalDynamicConfig() {
  auto provisional = std::make_shared<p2p::common::config::ClientConfigImpl>();
  provisional->MaximumFilesToKeep = std::numeric_limits<int32_t>::max();
  provisional->MaximumMbToKeep = std::numeric_limits<int64_t>::max();
  return provisional;
}

ClientConfigImpl::ClientConfigImpl(static_config::ClientConfigPtr staticConfig,
                                   DynamicConfigPtr dynamicConfig)
    : staticConfig_(std::move(staticConfig)), dynamicConfig_(std::move(dynamicConfig)) {}

// Static part.
std::string ClientConfigImpl::GetAccessRootCertificate() const {
  return staticConfig_->GetAccessRootCertificate();
}
GenericLogConfigAdapter ClientConfigImpl::GetApplicationLogConfig() const {
  return staticConfig_->GetApplicationLogConfig();
}
std::string ClientConfigImpl::GetDepotryUrl() const { return staticConfig_->GetDepotryUrl(); }
std::string ClientConfigImpl::GetDepotryUrlCore() const {
  return staticConfig_->GetDepotryUrlCore();
}
std::string ClientConfigImpl::GetDepotryUrlExtension() const {
  return staticConfig_->GetDepotryUrlExtension();
}
std::string ClientConfigImpl::GetCertificatesFolderPath() const {
  return staticConfig_->GetCertificatesFolderPath();
}
bool ClientConfigImpl::GetForceTls() const { return staticConfig_->GetForceTls(); }
int64_t ClientConfigImpl::GetGrpcPort() const { return staticConfig_->GetGrpcPort(); }
bool ClientConfigImpl::GetHttp() const { return staticConfig_->GetHttp(); }
int64_t ClientConfigImpl::GetHttpClientMaxConnections() const {
  return staticConfig_->GetHttpClientMaxConnections();
}
int64_t ClientConfigImpl::GetHttpPort() const { return staticConfig_->GetHttpPort(); }
std::string ClientConfigImpl::GetJoinKey() const { return staticConfig_->GetJoinKey(); }
commons::log::LoggerLevel ClientConfigImpl::GetLogLevel() const {
  return staticConfig_->GetLogLevel();
}
int64_t ClientConfigImpl::GetMaximumMessageSizeMb() const {
  return staticConfig_->GetMaximumMessageSizeMb();
}
GenericLogConfigAdapter ClientConfigImpl::GetMetricsLogConfig() const {
  return staticConfig_->GetMetricsLogConfig();
}
std::string ClientConfigImpl::GetParentGroup() const { return staticConfig_->GetParentGroup(); }
bool ClientConfigImpl::GetProfilingEnabled() const { return staticConfig_->GetProfilingEnabled(); }
GenericLogConfigAdapter ClientConfigImpl::GetRequestLogConfig() const {
  return staticConfig_->GetRequestLogConfig();
}
std::string ClientConfigImpl::GetSelfGroup() const { return staticConfig_->GetSelfGroup(); }
std::string ClientConfigImpl::GetSelfGrpcAddress() const {
  return staticConfig_->GetSelfGrpcAddress();
}
std::string ClientConfigImpl::GetSelfHttpAddress() const {
  return staticConfig_->GetSelfHttpAddress();
}
std::string ClientConfigImpl::GetStateFilePath() const { return staticConfig_->GetStateFilePath(); }
static_config::ClientConfigPtr ClientConfigImpl::GetStaticConfig() const { return staticConfig_; }
std::string ClientConfigImpl::GetTestFolderPath() const {
  return staticConfig_->GetTestFolderPath();
}
std::string ClientConfigImpl::GetTrackerInitialConnectionUrl() const {
  return staticConfig_->GetTrackerInitialConnectionUrl();
}
std::string ClientConfigImpl::GetTrackerUrl() const { return staticConfig_->GetTrackerUrl(); }
GenericLogConfigAdapter ClientConfigImpl::GetTrafficLogConfig() const {
  return staticConfig_->GetTrafficLogConfig();
}
std::string ClientConfigImpl::GetWatchFolder() const { return staticConfig_->GetWatchFolder(); }
void ClientConfigImpl::SetSelfGrpcAddress(std::string address) {
  staticConfig_->SetSelfGrpcAddress(std::move(address));
}
void ClientConfigImpl::SetSelfHttpAddress(std::string address) {
  staticConfig_->SetSelfHttpAddress(std::move(address));
}

// Dynamic part. Durations already read their default at 0 or less in the shared record.
commons::Duration ClientConfigImpl::GetAuthnCacheExpiry() const {
  return dynamicConfig_->GetAuthnCacheExpiry();
}
int64_t ClientConfigImpl::GetAuthnLruCacheSize() const {
  return PositiveOr(dynamicConfig_->GetAuthnLruCacheSize(), kDefaultLruCacheSize);
}
commons::Duration ClientConfigImpl::GetAuthzCacheExpiry() const {
  return dynamicConfig_->GetAuthzCacheExpiry();
}
int64_t ClientConfigImpl::GetAuthzLruCacheSize() const {
  return PositiveOr(dynamicConfig_->GetAuthzLruCacheSize(), kDefaultLruCacheSize);
}
int64_t ClientConfigImpl::GetClientsHeapPiecesCacheMax() const {
  return PositiveOr(dynamicConfig_->GetClientsHeapPiecesCacheMax(), 100);
}
commons::Duration ClientConfigImpl::GetDeleteFileWait() const {
  return dynamicConfig_->GetDeleteFileWait();
}
int64_t ClientConfigImpl::GetDownloadRateLimit() const {
  return dynamicConfig_->GetDownloadRateLimit();
}
int64_t ClientConfigImpl::GetDownloadsToRecalculateFactor() const {
  return PositiveOr(dynamicConfig_->GetDownloadsToRecalculateFactor(), 5);
}
DynamicConfigPtr ClientConfigImpl::GetDynamicConfig() const { return dynamicConfig_; }
double ClientConfigImpl::GetExcludeTrackersFactor() const {
  // A share of the tracker nodes: outside [0, 1] it has no meaning.
  const double factor = dynamicConfig_->GetExcludeTrackersFactor();
  if (std::isnan(factor) || factor < 0) return 0;
  return factor > 1 ? 1 : factor;
}
commons::Duration ClientConfigImpl::GetManifestCacheExpiry() const {
  return dynamicConfig_->GetManifestCacheExpiry();
}
int64_t ClientConfigImpl::GetManifestLruCacheSize() const {
  return PositiveOr(dynamicConfig_->GetManifestLruCacheSize(), kDefaultLruCacheSize);
}
commons::Duration ClientConfigImpl::GetMaximumCallTimeout() const {
  return dynamicConfig_->GetMaximumCallTimeout();
}
commons::Duration ClientConfigImpl::GetMaximumErrorDelay() const {
  return dynamicConfig_->GetMaximumErrorDelay();
}
int64_t ClientConfigImpl::GetMaximumFilesToKeep() const {
  return PositiveOr(dynamicConfig_->GetMaximumFilesToKeep(), 50);
}
int64_t ClientConfigImpl::GetMaximumMBToKeep() const {
  return PositiveOr(dynamicConfig_->GetMaximumMBToKeep(), 51200);
}
int64_t ClientConfigImpl::GetMaximumNumberOfCallRetries() const {
  return PositiveOr(dynamicConfig_->GetMaximumNumberOfCallRetries(), 100);
}
int64_t ClientConfigImpl::GetMaximumPeersToServe() const {
  const int64_t configured = dynamicConfig_->GetMaximumPeersToServe();
  if (configured > 0) return configured;
  return p2p::common::config::kPeersToServePerDownloadWorker * GetNumberOfDownloadFromPeerWorkers();
}
commons::Duration ClientConfigImpl::GetMinimumPeerUnavailableLeeway() const {
  return dynamicConfig_->GetMinimumPeerUnavailableLeeway();
}
int64_t ClientConfigImpl::GetNumberOfDownloadFromPeerWorkers() const {
  return PositiveOr(dynamicConfig_->GetNumberOfDownloadFromPeerWorkers(),
                    p2p::common::config::kDefaultNumberOfDownloadFromPeerWorkers);
}
int64_t ClientConfigImpl::GetNumberOfDownloadFromTrackerWorkers() const {
  return PositiveOr(dynamicConfig_->GetNumberOfDownloadFromTrackerWorkers(), 2);
}
int64_t ClientConfigImpl::GetNumberOfDownloadReleaseBundleWorkers() const {
  return PositiveOr(dynamicConfig_->GetNumberOfDownloadReleaseBundleWorkers(), 10);
}
commons::Duration ClientConfigImpl::GetReleaseBundleDownloadTimeout() const {
  return dynamicConfig_->GetReleaseBundleDownloadTimeout();
}
const std::map<std::string, std::string>& ClientConfigImpl::GetReleaseBundleKeys() const {
  return dynamicConfig_->GetReleaseBundleKeys();
}
commons::Duration ClientConfigImpl::GetReportAvailabilityInterval() const {
  return dynamicConfig_->GetReportAvailabilityInterval();
}
const std::vector<RawTranslator>& ClientConfigImpl::GetRewrite() const {
  return dynamicConfig_->GetRewrite();
}
bool ClientConfigImpl::GetSkipChecksumVerification() const {
  return dynamicConfig_->GetSkipChecksumVerification();
}
bool ClientConfigImpl::GetSkipDockerCache() const { return dynamicConfig_->GetSkipDockerCache(); }
int64_t ClientConfigImpl::GetStreamShuffleWindowSize() const {
  return PositiveOr(dynamicConfig_->GetStreamShuffleWindowSize(), 80);
}
int64_t ClientConfigImpl::GetSubpieceSize() const {
  return PositiveOr(dynamicConfig_->GetSubpieceSize(), p2p::common::config::kDefaultSubpieceSize);
}
int64_t ClientConfigImpl::GetUploadRateLimit() const {
  return dynamicConfig_->GetUploadRateLimit();
}
commons::Duration ClientConfigImpl::GetWatchFolderScanInterval() const {
  return dynamicConfig_->GetWatchFolderScanInterval();
}

}  // namespace p2p::client::config
