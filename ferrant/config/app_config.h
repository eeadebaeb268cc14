// Ferrant's whole configuration: the Depotry connection file (DepoConfig) and the `ferrant.` keys
// of the system configuration (FerrantInternalConfig), built once at start-up and shared by every
// component for the life of the process.
//
//   auto config = config::NewAppConfig(home->EtcDir(), home->DataDir(), home->SystemConfigFile());
//   int port = config->GetFerrantInternalConfig().GetInternalPort();
//
// The getters of FerrantInternalConfig read the system configuration at every call; nothing is
// cached. A value that does not parse or lies outside its bounds is fatal when the getter is
// called: the FatalHandler receives the complete message (by default it is logged at fatal level
// and the process exits with status 1). A handler that returns (tests) lets the getter return the
// parsed value, or 0 / false.
//
// Thread safety: every getter may be called from any thread; SetServiceId is called once by the
// start-up before any task that reads the service id exists. The access token is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "ferrant/config/depo_config.h"

namespace ferrant::config {

// Receives the full text of a fatal configuration error. The default logs it at fatal level and
// ends the process with status 1.
using FatalHandler = std::function<void(const std::string& message)>;
FatalHandler DefaultFatalHandler();

class FerrantInternalConfig {
 public:
  virtual ~FerrantInternalConfig() = default;

  // "" when ferrant.authProvider is "None" (caller authentication off), else "dpst".
  virtual std::string GetAuthProvider() const = 0;
  virtual std::string GetBlobStoreDiskPath() const = 0;  // <data>/blobstore
  virtual std::string GetBlobStoreType() const = 0;
  // ferrant.externalUrl, or GetInternalURL when empty.
  virtual std::string GetExternalURL() const = 0;
  virtual std::string GetHomeEtc() const = 0;
  // Seconds an outbound HTTP call may move no byte before it fails; at least 1.
  virtual int64_t GetHttpClientStallTimeoutSecs() const = 0;
  // The HTTP API's limits: the time a request's line and headers may take (ferrant.http.
  // headerTimeoutSecs), the longest wait for a client's next byte (ferrant.http.idleTimeoutSecs),
  // 0 for no limit; the connections served at once (ferrant.http.maxConnections, at least 1).
  virtual int64_t GetHttpHeaderTimeoutSecs() const = 0;
  virtual int64_t GetHttpIdleTimeoutSecs() const = 0;
  virtual int64_t GetHttpMaxConnections() const = 0;
  virtual int GetInternalPort() const = 0;
  // ferrant.internalUrl, or "http://localhost:<GetInternalPort>" when empty.
  virtual std::string GetInternalURL() const = 0;
  // The installation's join key; "" (an error line logged) when it cannot be read.
  virtual std::string GetJoinKey() const = 0;
  virtual std::string GetLogLevel() const = 0;
  // 0 when the text is no integer (no failure).
  virtual int64_t GetMaxConnectionsPerHostInternalClient() const = 0;
  virtual int GetP2pTrackerInternalPort() const = 0;
  // "" (every interface) when ferrant.profiling.allowedHost is "all".
  virtual std::string GetProfilingListenHost() const = 0;
  virtual int GetProfilingListenPort() const = 0;
  // The router base URL when router.enabled is exactly "true", else "".
  virtual std::string GetRouterUrl() const = 0;
  virtual std::string GetServiceId() const = 0;
  virtual int64_t GetSizeOfBulkSendingBytes() const = 0;
  virtual int64_t GetTrafficEventsChannelSize() const = 0;
  virtual bool GetTrafficLogCompress() const = 0;
  virtual int64_t GetTrafficLogIntervalSecs() const = 0;
  virtual int64_t GetTrafficLogKeepLastDecompressed() const = 0;
  virtual int64_t GetTrafficLogMaxFileSizeMb() const = 0;
  virtual int64_t GetTrafficLogMaxFiles() const = 0;
  virtual int64_t GetTrafficLogRotationIntervalSecs() const = 0;
  virtual std::string GetTxDir() const = 0;  // <data>/tx
  virtual int64_t GetTxDirCleanUpAgeInSeconds() const = 0;
  virtual int64_t GetTxDirCleanUpIntervalInSeconds() const = 0;
  // Does nothing.
  virtual commons::Status InitInternalConfig() = 0;
  virtual bool IsP2pTrackerEnabled() const = 0;
  virtual bool IsProfilingEnabled() const = 0;
  virtual bool IsSkipVerifyCertificate() const = 0;
  virtual void SetServiceId(std::string serviceId) = 0;
};

class AppConfig {
 public:
  virtual ~AppConfig() = default;
  virtual DepoConfig& GetDepoConfig() const = 0;
  virtual FerrantInternalConfig& GetFerrantInternalConfig() const = 0;
};

// Shared: the background tasks (registration, clean-up) hold it as long as they run.
using AppConfigPtr = std::shared_ptr<AppConfig>;

// The settings table's defaults, as texts, for sysconfig::WithDefaultValues.
std::map<std::string, commons::sysconfig::Value> DefaultValues();

// The internal configuration over a loaded holder.
std::unique_ptr<FerrantInternalConfig> NewUnifiedFerrantInternalConfig(
    commons::sysconfig::HolderPtr sysConfig, std::string ferrantEtc, std::string ferrantData,
    FatalHandler fatal = DefaultFatalHandler());

// Pairs an existing connection-file reader with an internal configuration.
AppConfigPtr NewUnifiedConfigFrom(DepoConfigPtr depoConfig,
                                  std::unique_ptr<FerrantInternalConfig> internalConfig);

// Loads the system configuration file with the defaults and reads (waiting for it)
// "ferrant.depotry.yaml" in the etc folder. Not validated.
AppConfigPtr NewUnifiedConfig(const std::string& etcDir, const std::string& dataDir,
                              const std::string& systemConfigFile,
                              FatalHandler fatal = DefaultFatalHandler());

// The validation rules in order; the first failure is returned as it stands (e.g.
// "blobStoreType value is illegal"). An empty auth provider only logs an error line.
commons::Status Validate(const AppConfig& config);

// NewUnifiedConfig, then Validate; a validation error goes to `fatal` as
// "Configuration validation error: <error>" (null returned when the handler returns).
AppConfigPtr NewAppConfig(const std::string& etcDir, const std::string& dataDir,
                          const std::string& systemConfigFile,
                          FatalHandler fatal = DefaultFatalHandler());

// A signed 64-bit decimal with an optional sign and nothing around it; errors read
// "parsing \"<text>\": invalid syntax" or "... value out of range".
commons::Result<int64_t> ParseInt(std::string_view text);

// The base URL with `rel` path-joined to its path (cleaned: empty and "." segments dropped, ".."
// removes the one before); an error when the base URL does not parse.
commons::Result<std::string> JoinBaseUrl(std::string_view baseUrl, std::string_view rel);

}  // namespace ferrant::config
