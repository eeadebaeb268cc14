#include "p2p/client/global/config/builder.h"

#include <utility>

namespace p2p::client::config {

ClientConfigBuilder& ClientConfigBuilder::ServiceHome(commons::home::TarvosServiceHomePtr value) {
  static_.Home = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::AccessRootCertificate(std::string value) {
  static_.AccessRootCertificate = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ServiceLog(GenericLogConfigAdapter value) {
  static_.ServiceLog = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::DepotryUrl(std::string value) {
  static_.DepotryUrl = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::CertificatesFolderPath(std::string value) {
  static_.CertificatesFolderPath = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ForceTls(bool value) {
  static_.ForceTls = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::Port(int64_t value) {
  static_.Port = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::Http(bool value) {
  static_.Http = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::HttpClientMaxConnections(int64_t value) {
  static_.HttpClientMaxConnections = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::HttpPort(int64_t value) {
  static_.HttpPort = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::JoinKey(std::string value) {
  static_.JoinKey = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::LogLevel(std::string value) {
  static_.LogLevel = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MaximumMessageSizeMb(int64_t value) {
  static_.MaximumMessageSizeMb = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MetricsLog(GenericLogConfigAdapter value) {
  static_.MetricsLog = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ParentGroup(std::string value) {
  static_.ParentGroup = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ProfilingEnabled(bool value) {
  static_.ProfilingEnabled = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::RequestLog(GenericLogConfigAdapter value) {
  static_.RequestLog = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::SelfGroup(std::string value) {
  static_.SelfGroup = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::SelfGrpcAddress(std::string value) {
  static_.SelfGrpcAddress = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::SelfHttpAddress(std::string value) {
  static_.SelfHttpAddress = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::StateFilePath(std::string value) {
  static_.StateFilePath = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::TestFolderPath(std::string value) {
  static_.TestFolderPath = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::TrackerInitialConnectionUrl(std::string value) {
  static_.TrackerInitialConnectionUrl = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::TrackerUrl(std::string value) {
  static_.TrackerUrl = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::TrafficLog(GenericLogConfigAdapter value) {
  static_.TrafficLog = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::WatchFolder(std::string value) {
  static_.WatchFolder = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::AuthnCacheExpiry(int64_t value) {
  dynamic_.AuthnCacheExpiryMins = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::AuthnLruCacheEntries(int64_t value) {
  dynamic_.AuthnLruCacheSize = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::AuthzCacheExpiry(int64_t value) {
  dynamic_.AuthzCacheExpiryMins = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::AuthzLruCacheEntries(int64_t value) {
  dynamic_.AuthzLruCacheSize = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ClientsHeapPiecesCacheMax(int64_t value) {
  dynamic_.ClientsHeapPiecesCacheMax = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::DeleteFileWaitMillis(int64_t value) {
  dynamic_.DeleteFileWaitMillis = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::DownloadRateLimit(int64_t value) {
  dynamic_.DownloadRateLimitKb = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::NumberOfDownloadToRecalculate(int64_t value) {
  dynamic_.NumberOfDownloadToRecalculate = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ExcludeTrackersFactor(double value) {
  dynamic_.ExcludeTrackersFactor = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ManifestCacheExpiry(int64_t value) {
  dynamic_.ManifestCacheExpiryMins = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ManifestLruCacheEntries(int64_t value) {
  dynamic_.ManifestLruCacheSize = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MaximumCallTimeoutMillis(int64_t value) {
  dynamic_.MaximumCallTimeoutMillis = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MaximumErrorDelayMillis(int64_t value) {
  dynamic_.MaximumErrorDelayMillis = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MaximumFilesToKeep(int64_t value) {
  dynamic_.MaximumFilesToKeep = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MaximumMBToKeep(int64_t value) {
  dynamic_.MaximumMbToKeep = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MaximumNumberOfCallRetries(int64_t value) {
  dynamic_.MaximumNumberOfCallRetries = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MaximumPeersToServe(int64_t value) {
  dynamic_.MaximumPeersToServe = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::MinimumPeerUnavailableLeewayMillis(int64_t value) {
  dynamic_.MinimumPeerUnavailableLeewayMillis = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::NumberOfDownloadFromPeerWorkers(int64_t value) {
  dynamic_.NumberOfDownloadFromPeerWorkers = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::NumberOfDownloadFromTrackerWorkers(int64_t value) {
  dynamic_.NumberOfDownloadFromTrackerWorkers = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::NumberOfDownloadReleaseBundleWorkers(int64_t value) {
  dynamic_.NumberOfDownloadReleaseBundleWorkers = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ReleaseBundleDownloadTimeoutMins(int64_t value) {
  dynamic_.ReleaseBundleDownloadTimeoutMins = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ReleaseBundleKeys(
    std::map<std::string, std::string> value) {
  dynamic_.ReleaseBundleKeys = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::ReportAvailabilityIntervalMillis(int64_t value) {
  dynamic_.ReportAvailabilityIntervalMillis = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::Rewrite(std::vector<RawTranslator> value) {
  dynamic_.Rewrite = std::move(value);
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::SkipChecksumVerification(bool value) {
  dynamic_.SkipChecksumVerification = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::StreamShuffleWindowSize(int64_t value) {
  dynamic_.StreamShuffleWindowSize = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::SubpieceSize(int64_t value) {
  dynamic_.SubpieceSizeKb = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::UploadRateLimit(int64_t value) {
  dynamic_.UploadRateLimitKb = value;
  return *this;
}
ClientConfigBuilder& ClientConfigBuilder::WatchFolderScanIntervalMillis(int64_t value) {
  dynamic_.WatchFolderScanIntervalMillis = value;
  return *this;
}

ClientConfigPtr ClientConfigBuilder::Build() const {
  return NewClientConfig(BuildStatic(), BuildDynamic());
}

static_config::ClientConfigPtr ClientConfigBuilder::BuildStatic() const {
  return std::make_shared<static_config::ClientConfigImpl>(static_);
}

std::shared_ptr<const p2p::common::config::ClientConfigImpl> ClientConfigBuilder::BuildDynamic()
    const {
  return std::make_shared<const p2p::common::config::ClientConfigImpl>(dynamic_);
}

}  // namespace p2p::client::config
