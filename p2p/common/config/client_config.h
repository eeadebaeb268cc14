// The managed peer configuration: the YAML document with a revision that the tracker keeps in the
// platform configuration store and hands to every peer whose revision differs, the record of its
// 31 settings with the defaults their getters apply, the reader of a configuration file, and the
// validator the tracker runs before it accepts a document.
//
//   auto p2p = Parse(ctx, *logger, "/opt/peer/var/etc/system.yaml");
//   if (p2p) pool.Resize(p2p->P2P.Peer.GetMaximumPeersToServe());
//
// Getters: an integer setting gives its default only when it is exactly 0 (a negative value is
// returned as it stands); a duration setting gives its default when it is 0 or less. Keys ending
// in Millis count milliseconds, in Mins minutes. `subpieceSizeKb` holds a byte count.
//
// Records are values: once read they do not change and may be read from any number of threads.
// Every operation here is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "commons/sysenv/sysconfig/unmarshal.h"

namespace p2p::common::config {

// One rewrite rule of the docker proxy.
struct RawTranslator {
  std::string From;  // "from"
  std::string To;    // "to"

  bool operator==(const RawTranslator&) const = default;
};

// The 31 settings, as the getters answer them.
class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  virtual commons::Duration GetAuthnCacheExpiry() const = 0;
  virtual int64_t GetAuthnLruCacheSize() const = 0;
  virtual commons::Duration GetAuthzCacheExpiry() const = 0;
  virtual int64_t GetAuthzLruCacheSize() const = 0;
  virtual int64_t GetClientsHeapPiecesCacheMax() const = 0;
  virtual commons::Duration GetDeleteFileWait() const = 0;
  // Kilobytes per second; 0 or less means no limit.
  virtual int64_t GetDownloadRateLimit() const = 0;
  virtual int64_t GetDownloadsToRecalculateFactor() const = 0;
  virtual double GetExcludeTrackersFactor() const = 0;
  virtual commons::Duration GetManifestCacheExpiry() const = 0;
  virtual int64_t GetManifestLruCacheSize() const = 0;
  virtual commons::Duration GetMaximumCallTimeout() const = 0;
  virtual commons::Duration GetMaximumErrorDelay() const = 0;
  virtual int64_t GetMaximumFilesToKeep() const = 0;
  virtual int64_t GetMaximumMBToKeep() const = 0;
  virtual int64_t GetMaximumNumberOfCallRetries() const = 0;
  virtual int64_t GetMaximumPeersToServe() const = 0;
  virtual commons::Duration GetMinimumPeerUnavailableLeeway() const = 0;
  virtual int64_t GetNumberOfDownloadFromPeerWorkers() const = 0;
  virtual int64_t GetNumberOfDownloadFromTrackerWorkers() const = 0;
  virtual int64_t GetNumberOfDownloadReleaseBundleWorkers() const = 0;
  virtual commons::Duration GetReleaseBundleDownloadTimeout() const = 0;
  // Key id to the base64 text of an armored OpenPGP public key.
  virtual const std::map<std::string, std::string>& GetReleaseBundleKeys() const = 0;
  virtual commons::Duration GetReportAvailabilityInterval() const = 0;
  virtual const std::vector<RawTranslator>& GetRewrite() const = 0;
  virtual bool GetSkipChecksumVerification() const = 0;
  virtual bool GetSkipDockerCache() const = 0;
  virtual int64_t GetStreamShuffleWindowSize() const = 0;
  // Bytes.
  virtual int64_t GetSubpieceSize() const = 0;
  // Kilobytes per second; 0 or less means no limit.
  virtual int64_t GetUploadRateLimit() const = 0;
  virtual commons::Duration GetWatchFolderScanInterval() const = 0;

  // Lets records that implement the interface compare as values.
  bool operator==(const ClientConfig&) const = default;
};

// The settings as stored, fields in the document's key order.
struct ClientConfigImpl final : ClientConfig {
  int64_t SubpieceSizeKb = 0;
  int64_t StreamShuffleWindowSize = 0;
  int64_t MaximumPeersToServe = 0;
  int64_t DownloadRateLimitKb = 0;
  int64_t UploadRateLimitKb = 0;
  int64_t MaximumFilesToKeep = 0;
  int64_t MaximumMbToKeep = 0;
  int64_t MaximumCallTimeoutMillis = 0;
  int64_t ReportAvailabilityIntervalMillis = 0;
  int64_t MaximumNumberOfCallRetries = 0;
  int64_t MaximumErrorDelayMillis = 0;
  int64_t NumberOfDownloadFromPeerWorkers = 0;
  int64_t NumberOfDownloadFromTrackerWorkers = 0;
  int64_t NumberOfDownloadToRecalculate = 0;
  bool SkipChecksumVerification = false;
  int64_t WatchFolderScanIntervalMillis = 0;
  int64_t DeleteFileWaitMillis = 0;
  std::vector<RawTranslator> Rewrite;
  int64_t MinimumPeerUnavailableLeewayMillis = 0;
  double ExcludeTrackersFactor = 0;
  int64_t ReleaseBundleDownloadTimeoutMins = 0;
  int64_t NumberOfDownloadReleaseBundleWorkers = 0;
  int64_t AuthnCacheExpiryMins = 0;
  int64_t AuthzCacheExpiryMins = 0;
  int64_t ManifestCacheExpiryMins = 0;
  int64_t AuthnLruCacheSize = 0;
  int64_t AuthzLruCacheSize = 0;
  int64_t ManifestLruCacheSize = 0;
  std::map<std::string, std::string> ReleaseBundleKeys;
  int64_t ClientsHeapPiecesCacheMax = 0;
  bool SkipDockerCache = false;

  bool operator==(const ClientConfigImpl&) const = default;

  commons::Duration GetAuthnCacheExpiry() const override;
  int64_t GetAuthnLruCacheSize() const override;
  commons::Duration GetAuthzCacheExpiry() const override;
  int64_t GetAuthzLruCacheSize() const override;
  int64_t GetClientsHeapPiecesCacheMax() const override;
  commons::Duration GetDeleteFileWait() const override;
  int64_t GetDownloadRateLimit() const override;
  int64_t GetDownloadsToRecalculateFactor() const override;
  double GetExcludeTrackersFactor() const override;
  commons::Duration GetManifestCacheExpiry() const override;
  int64_t GetManifestLruCacheSize() const override;
  commons::Duration GetMaximumCallTimeout() const override;
  commons::Duration GetMaximumErrorDelay() const override;
  int64_t GetMaximumFilesToKeep() const override;
  int64_t GetMaximumMBToKeep() const override;
  int64_t GetMaximumNumberOfCallRetries() const override;
  int64_t GetMaximumPeersToServe() const override;
  commons::Duration GetMinimumPeerUnavailableLeeway() const override;
  int64_t GetNumberOfDownloadFromPeerWorkers() const override;
  int64_t GetNumberOfDownloadFromTrackerWorkers() const override;
  int64_t GetNumberOfDownloadReleaseBundleWorkers() const override;
  commons::Duration GetReleaseBundleDownloadTimeout() const override;
  const std::map<std::string, std::string>& GetReleaseBundleKeys() const override;
  commons::Duration GetReportAvailabilityInterval() const override;
  const std::vector<RawTranslator>& GetRewrite() const override;
  bool GetSkipChecksumVerification() const override;
  bool GetSkipDockerCache() const override;
  int64_t GetStreamShuffleWindowSize() const override;
  int64_t GetSubpieceSize() const override;
  int64_t GetUploadRateLimit() const override;
  commons::Duration GetWatchFolderScanInterval() const override;
};

// Defaults the getters apply.
inline constexpr int64_t kDefaultSubpieceSize = 524288;
inline constexpr int64_t kDefaultNumberOfDownloadFromPeerWorkers = 5;
inline constexpr int64_t kPeersToServePerDownloadWorker = 8;

// The mapping "peer" of a configuration file's "p2p".
struct PeerYml {
  ClientConfigImpl Peer;  // "peer"
  bool operator==(const PeerYml&) const = default;
};

// The "p2p" mapping: what a configuration file holds and what travels to peers as the
// configuration's bytes.
struct P2p {
  PeerYml P2P;  // "p2p"
  bool operator==(const P2p&) const = default;
};

class ClientConfigMeta {
 public:
  virtual ~ClientConfigMeta() = default;
  virtual const P2p& GetConfig() const = 0;
  virtual int64_t GetRevision() const = 0;
  virtual const std::string& GetSchemaVersion() const = 0;
};

// The stored document.
struct ClientConfigMetaImpl final : ClientConfigMeta {
  int64_t Revision = 0;       // "revision": Unix milliseconds of the store
  std::string SchemaVersion;  // "schemaVersion"
  P2p Config;                 // "config"

  bool operator==(const ClientConfigMetaImpl& o) const {
    return Revision == o.Revision && SchemaVersion == o.SchemaVersion && Config == o.Config;
  }
  const P2p& GetConfig() const override { return Config; }
  int64_t GetRevision() const override { return Revision; }
  const std::string& GetSchemaVersion() const override { return SchemaVersion; }
};

// The schema version the tracker writes.
inline constexpr std::string_view kSchemaVersion = "1.0.0";

// The key tables: one declaration of each record's keys for the loader's decoding, the strict
// check, the plain YAML reading and writing.
const commons::sysconfig::Binding<RawTranslator>& RawTranslatorBinding();
const commons::sysconfig::Binding<ClientConfigImpl>& ClientConfigImplBinding();
const commons::sysconfig::Binding<PeerYml>& PeerYmlBinding();
const commons::sysconfig::Binding<P2p>& P2pBinding();
const commons::sysconfig::Binding<ClientConfigMetaImpl>& ClientConfigMetaImplBinding();

// The document as YAML ("revision", "schemaVersion", "config" -> "p2p" -> "peer", every key in
// table order) and back. Reading ignores keys the records do not have.
commons::Result<std::string> ToYaml(const ClientConfigMetaImpl& document);
commons::Result<ClientConfigMetaImpl> ClientConfigMetaFromYaml(std::string_view text);

// The "p2p" part alone, with "p2p" as its top key: the configuration's bytes that the tracker
// publishes and a peer reads back.
commons::Result<std::string> ToYaml(const P2p& config);
commons::Result<P2p> P2pFromYaml(std::string_view text);

// Reads a configuration file: the loader's view of it (so TV_ variables override its keys), a
// strict check that only warns, and the rewrite rules from a second, plain reading of the file.
commons::Result<P2p> Parse(const commons::Context& ctx, commons::log::Logger& logger,
                           const std::string& path);

// A copy of the configuration as a document's settings, for an implementation that is a
// ClientConfigImpl; any other gives "<type> is not supported".
commons::Result<P2p> NewP2pPeerConfigInterface(const ClientConfig& config);

// Same length and, position by position, equal from and to.
bool AreRawTranslatorSlicesEqual(const std::vector<RawTranslator>& a,
                                 const std::vector<RawTranslator>& b);

// The kind of every error of a validator here, so a caller can tell a refused document from a
// failure to store it: `err.Is(kValidationError)`.
inline const commons::ErrorKind kValidationError{"validation error",
                                                 commons::Code::kInvalidArgument};

class ClientConfigValidator {
 public:
  virtual ~ClientConfigValidator() = default;
  virtual commons::Status Validate(const ClientConfig& config) const = 0;
};

// The validator of the tracker: the report interval (after its default) within [50 ms, 300 s],
// and no negative sub-piece size.
const ClientConfigValidator& DefaultClientConfigValidator();

// Validation through DefaultClientConfigValidator.
commons::Status Validate(const ClientConfig& config);

}  // namespace p2p::common::config
