#include "p2p/common/config/client_config.h"

#include <chrono>
#include <typeinfo>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/node_value.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "p2p/common/config/confutil.h"

namespace p2p::common::config {
namespace {

using commons::Duration;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

int64_t OrDefault(int64_t stored, int64_t fallback) { return stored != 0 ? stored : fallback; }

// Counts far beyond any sensible setting must not overflow into a small or negative duration.
template <class Unit>
Duration AsDuration(int64_t count) {
  constexpr int64_t perUnit = std::chrono::duration_cast<Duration>(Unit(1)).count();
  constexpr int64_t maxCount = INT64_MAX / perUnit;
  if (count > maxCount) return Duration::max();
  if (count < -maxCount) return Duration::min();
  return Duration(count * perUnit);
}

template <class Unit>
Duration DurationOrDefault(int64_t count, Duration fallback) {
  Duration d = AsDuration<Unit>(count);
  return d > Duration::zero() ? d : fallback;
}

commons::Error ValidationError(std::string text) {
  return commons::Error(kValidationError, std::move(text));
}

// A duration setting that must lie within [min, max], both allowed; reported in milliseconds.
class DurationIntervalValidator {
 public:
  DurationIntervalValidator(std::string name, Duration min, Duration max)
      : name_(std::move(name)), min_(min), max_(max) {}

  commons::Status Validate(Duration d) const {
    if (d >= min_ && d <= max_) return {};
    return commons::Unexpected(
        ValidationError(commons::Sprintf("%s must be in range: [%d, %d], but received: %d", name_,
                                         ToMillis(min_), ToMillis(max_), ToMillis(d))));
  }

 private:
  static int64_t ToMillis(Duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
  }

  const std::string name_;
  const Duration min_;
  const Duration max_;
};

class ClientConfigValidatorImpl final : public ClientConfigValidator {
 public:
  commons::Status Validate(const ClientConfig& config) const override {
    static const DurationIntervalValidator reportInterval("reportAvailabilityIntervalMillis",
                                                          milliseconds(50), seconds(300));
    if (auto s = reportInterval.Validate(config.GetReportAvailabilityInterval()); !s) return s;
    // A negative size would have every peer serve every piece empty.
    if (int64_t size = config.GetSubpieceSize(); size < 0) {
      return commons::Unexpected(ValidationError(
          commons::Sprintf("subpieceSizeKb must not be negative, but received: %d", size)));
    }
    return {};
  }
};

}  // namespace

commons::Duration ClientConfigImpl::GetAuthnCacheExpiry() const {
  return DurationOrDefault<minutes>(AuthnCacheExpiryMins, minutes(30));
}
int64_t ClientConfigImpl::GetAuthnLruCacheSize() const { return OrDefault(AuthnLruCacheSize, 100); }
commons::Duration ClientConfigImpl::GetAuthzCacheExpiry() const {
  return DurationOrDefault<minutes>(AuthzCacheExpiryMins, minutes(30));
}
int64_t ClientConfigImpl::GetAuthzLruCacheSize() const { return OrDefault(AuthzLruCacheSize, 100); }
int64_t ClientConfigImpl::GetClientsHeapPiecesCacheMax() const {
  return OrDefault(ClientsHeapPiecesCacheMax, 100);
}
commons::Duration ClientConfigImpl::GetDeleteFileWait() const {
  return DurationOrDefault<milliseconds>(DeleteFileWaitMillis, seconds(5));
}
int64_t ClientConfigImpl::GetDownloadRateLimit() const { return DownloadRateLimitKb; }
int64_t ClientConfigImpl::GetDownloadsToRecalculateFactor() const {
  return OrDefault(NumberOfDownloadToRecalculate, 5);
}
double ClientConfigImpl::GetExcludeTrackersFactor() const { return ExcludeTrackersFactor; }
commons::Duration ClientConfigImpl::GetManifestCacheExpiry() const {
  return DurationOrDefault<minutes>(ManifestCacheExpiryMins, minutes(30));
}
int64_t ClientConfigImpl::GetManifestLruCacheSize() const {
  return OrDefault(ManifestLruCacheSize, 100);
}
commons::Duration ClientConfigImpl::GetMaximumCallTimeout() const {
  return DurationOrDefault<milliseconds>(MaximumCallTimeoutMillis, seconds(30));
}
commons::Duration ClientConfigImpl::GetMaximumErrorDelay() const {
  return DurationOrDefault<milliseconds>(MaximumErrorDelayMillis, seconds(5));
}
int64_t ClientConfigImpl::GetMaximumFilesToKeep() const { return OrDefault(MaximumFilesToKeep, 50); }
int64_t ClientConfigImpl::GetMaximumMBToKeep() const { return OrDefault(MaximumMbToKeep, 51200); }
int64_t ClientConfigImpl::GetMaximumNumberOfCallRetries() const {
  return OrDefault(MaximumNumberOfCallRetries, 100);
}
int64_t ClientConfigImpl::GetMaximumPeersToServe() const {
  if (MaximumPeersToServe != 0) return MaximumPeersToServe;
  return kPeersToServePerDownloadWorker *
         OrDefault(NumberOfDownloadFromPeerWorkers, kDefaultNumberOfDownloadFromPeerWorkers);
}
commons::Duration ClientConfigImpl::GetMinimumPeerUnavailableLeeway() const {
  return DurationOrDefault<milliseconds>(MinimumPeerUnavailableLeewayMillis, seconds(30));
}
int64_t ClientConfigImpl::GetNumberOfDownloadFromPeerWorkers() const {
  return OrDefault(NumberOfDownloadFromPeerWorkers, kDefaultNumberOfDownloadFromPeerWorkers);
}
int64_t ClientConfigImpl::GetNumberOfDownloadFromTrackerWorkers() const {
  return OrDefault(NumberOfDownloadFromTrackerWorkers, 2);
}
int64_t ClientConfigImpl::GetNumberOfDownloadReleaseBundleWorkers() const {
  return OrDefault(NumberOfDownloadReleaseBundleWorkers, 10);
}
commons::Duration ClientConfigImpl::GetReleaseBundleDownloadTimeout() const {
  return DurationOrDefault<minutes>(ReleaseBundleDownloadTimeoutMins, minutes(30));
}
const std::map<std::string, std::string>& ClientConfigImpl::GetReleaseBundleKeys() const {
  return ReleaseBundleKeys;
}
commons::Duration ClientConfigImpl::GetReportAvailabilityInterval() const {
  return DurationOrDefault<milliseconds>(ReportAvailabilityIntervalMillis, seconds(5));
}
const std::vector<RawTranslator>& ClientConfigImpl::GetRewrite() const { return Rewrite; }
bool ClientConfigImpl::GetSkipChecksumVerification() const { return SkipChecksumVerification; }
bool ClientConfigImpl::GetSkipDockerCache() const { return SkipDockerCache; }
int64_t ClientConfigImpl::GetStreamShuffleWindowSize() const {
  return OrDefault(StreamShuffleWindowSize, 80);
}
int64_t ClientConfigImpl::GetSubpieceSize() const {
  return OrDefault(SubpieceSizeKb, kDefaultSubpieceSize);
}
int64_t ClientConfigImpl::GetUploadRateLimit() const { return UploadRateLimitKb; }
commons::Duration ClientConfigImpl::GetWatchFolderScanInterval() const {
  return DurationOrDefault<milliseconds>(WatchFolderScanIntervalMillis, milliseconds(400));
}

const commons::sysconfig::Binding<RawTranslator>& RawTranslatorBinding() {
  using commons::sysconfig::Field;
  using R = RawTranslator;
  static const auto* binding =
      new commons::sysconfig::Binding<R>{Field("from", &R::From), Field("to", &R::To)};
  return *binding;
}

const commons::sysconfig::Binding<ClientConfigImpl>& ClientConfigImplBinding() {
  using commons::sysconfig::Field;
  using commons::sysconfig::NestedList;
  using R = ClientConfigImpl;
  static const auto* binding = new commons::sysconfig::Binding<R>{
      Field("subpieceSizeKb", &R::SubpieceSizeKb),
      Field("streamShuffleWindowSize", &R::StreamShuffleWindowSize),
      Field("maximumPeersToServe", &R::MaximumPeersToServe),
      Field("downloadRateLimitKb", &R::DownloadRateLimitKb),
      Field("uploadRateLimitKb", &R::UploadRateLimitKb),
      Field("maximumFilesToKeep", &R::MaximumFilesToKeep),
      Field("maximumMbToKeep", &R::MaximumMbToKeep),
      Field("maximumCallTimeoutMillis", &R::MaximumCallTimeoutMillis),
      Field("reportAvailabilityIntervalMillis", &R::ReportAvailabilityIntervalMillis),
      Field("maximumNumberOfCallRetries", &R::MaximumNumberOfCallRetries),
      Field("maximumErrorDelayMillis", &R::MaximumErrorDelayMillis),
      Field("numberOfDownloadFromPeerWorkers", &R::NumberOfDownloadFromPeerWorkers),
      Field("numberOfDownloadFromTrackerWorkers", &R::NumberOfDownloadFromTrackerWorkers),
      Field("numberOfDownloadToRecalculate", &R::NumberOfDownloadToRecalculate),
      Field("skipChecksumVerification", &R::SkipChecksumVerification),
      Field("watchFolderScanIntervalMillis", &R::WatchFolderScanIntervalMillis),
      Field("deleteFileWaitMillis", &R::DeleteFileWaitMillis),
      NestedList("rewrite", &R::Rewrite, RawTranslatorBinding()),
      Field("minimumPeerUnavailableLeewayMillis", &R::MinimumPeerUnavailableLeewayMillis),
      Field("excludeTrackersFactor", &R::ExcludeTrackersFactor),
      Field("releaseBundleDownloadTimeoutMins", &R::ReleaseBundleDownloadTimeoutMins),
      Field("numberOfDownloadReleaseBundleWorkers", &R::NumberOfDownloadReleaseBundleWorkers),
      Field("authnCacheExpiryMins", &R::AuthnCacheExpiryMins),
      Field("authzCacheExpiryMins", &R::AuthzCacheExpiryMins),
      Field("manifestCacheExpiryMins", &R::ManifestCacheExpiryMins),
      Field("authnLruCacheSize", &R::AuthnLruCacheSize),
      Field("authzLruCacheSize", &R::AuthzLruCacheSize),
      Field("manifestLruCacheSize", &R::ManifestLruCacheSize),
      Field("releaseBundleKeys", &R::ReleaseBundleKeys),
      Field("clientsHeapPiecesCacheMax", &R::ClientsHeapPiecesCacheMax),
      Field("skipDockerCache", &R::SkipDockerCache),
  };
  return *binding;
}

const commons::sysconfig::Binding<PeerYml>& PeerYmlBinding() {
  static const auto* binding = new commons::sysconfig::Binding<PeerYml>{
      commons::sysconfig::Nested("peer", &PeerYml::Peer, ClientConfigImplBinding())};
  return *binding;
}

const commons::sysconfig::Binding<P2p>& P2pBinding() {
  static const auto* binding = new commons::sysconfig::Binding<P2p>{
      commons::sysconfig::Nested("p2p", &P2p::P2P, PeerYmlBinding())};
  return *binding;
}

const commons::sysconfig::Binding<ClientConfigMetaImpl>& ClientConfigMetaImplBinding() {
  using commons::sysconfig::Field;
  using R = ClientConfigMetaImpl;
  static const auto* binding = new commons::sysconfig::Binding<R>{
      Field("revision", &R::Revision),
      Field("schemaVersion", &R::SchemaVersion),
      commons::sysconfig::Nested("config", &R::Config, P2pBinding()),
  };
  return *binding;
}

commons::Result<std::string> ToYaml(const ClientConfigMetaImpl& document) {
  return config::WriteYamlText(document, ClientConfigMetaImplBinding());
}

commons::Result<ClientConfigMetaImpl> ClientConfigMetaFromYaml(std::string_view text) {
  ClientConfigMetaImpl document;
  if (auto s = config::ReadYamlText(text, &document, ClientConfigMetaImplBinding()); !s) {
    return commons::Unexpected(std::move(s).error());
  }
  return document;
}

commons::Result<std::string> ToYaml(const P2p& config) {
  return config::WriteYamlText(config, P2pBinding());
}

commons::Result<P2p> P2pFromYaml(std::string_view text) {
  P2p config;
  if (auto s = config::ReadYamlText(text, &config, P2pBinding()); !s) {
    return commons::Unexpected(std::move(s).error());
  }
  return config;
}

commons::Result<P2p> Parse(const commons::Context& ctx, commons::log::Logger& logger,
                           const std::string& path) {
  // The loader never fails: a missing or broken file leaves it the environment alone.
  commons::sysconfig::HolderPtr holder = commons::sysconfig::Load(path);

  P2p strict;
  if (auto s = config::ValidateYaml(path, &strict, P2pBinding()); !s) {
    logger.Warningfc(ctx, "Failed validating peer configuration: %+v", s.error());
  }

  P2p result;
  if (auto s = holder->Unmarshal(&result, P2pBinding()); !s) {
    return commons::Unexpected(
        commons::Errorf("error unmarshal peer configuration: %w", s.error()));
  }

  // The loader cannot resolve a list of records: the rewrite rules come from the file itself.
  auto text = commons::io::ReadFile(path);
  if (!text) {
    logger.Warningfc(ctx, "Couldn't read system.yaml file thus failed to read rewrite rules %v",
                     text.error());
    return commons::Unexpected(std::move(text).error());
  }
  auto plain = P2pFromYaml(*text);
  if (!plain) return commons::Unexpected(std::move(plain).error());
  result.P2P.Peer.Rewrite = std::move(plain->P2P.Peer.Rewrite);
  return result;
}

commons::Result<P2p> NewP2pPeerConfigInterface(const ClientConfig& config) {
  if (const auto* impl = dynamic_cast<const ClientConfigImpl*>(&config)) {
    P2p p2p;
    p2p.P2P.Peer = *impl;
    return p2p;
  }
  return commons::Unexpected(
      commons::Errorf(commons::kinds::kInvalidArgument, "%s is not supported",
                      commons::sysconfig::internal::DemangledName(typeid(config))));
}

bool AreRawTranslatorSlicesEqual(const std::vector<RawTranslator>& a,
                                 const std::vector<RawTranslator>& b) {
  return a == b;
}

const ClientConfigValidator& DefaultClientConfigValidator() {
  static const ClientConfigValidatorImpl validator;
  return validator;
}

commons::Status Validate(const ClientConfig& config) {
  return DefaultClientConfigValidator().Validate(config);
}

}  // namespace p2p::common::config
