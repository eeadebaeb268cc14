#include "ferrant/config/app_config.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "commons/base/format.h"
#include "ferrant/log/logger.h"
#include "p2p/common/application/application.h"

namespace ferrant::config {

using p2p::common::application::IsValidUrlReference;

namespace {

constexpr const char* kBlobStoreType = "ferrant.blobStoreType";
constexpr const char* kPort = "ferrant.port";
constexpr const char* kAuthProvider = "ferrant.authProvider";
constexpr const char* kLogLevel = "ferrant.logging.application.level";
constexpr const char* kTrafficMaxFileSizeMb = "ferrant.logging.traffic.maxFileSizeMb";
constexpr const char* kTrafficMaxFiles = "ferrant.logging.traffic.maxFiles";
constexpr const char* kTrafficRotationIntervalSecs = "ferrant.logging.traffic.rotationIntervalSecs";
constexpr const char* kTrafficCompress = "ferrant.logging.traffic.compress";
constexpr const char* kTrafficKeepLastDecompressed = "ferrant.logging.traffic.keepLastDecompressed";
constexpr const char* kTrafficIntervalSecs = "ferrant.logging.traffic.intervalSecs";
constexpr const char* kTrafficEventsChannelSize = "ferrant.logging.traffic.eventsChannelSize";
constexpr const char* kSkipVerifyCertificate = "ferrant.tls.skipVerifyCertificate";
constexpr const char* kProfilingPort = "ferrant.profiling.port";
constexpr const char* kProfilingEnabled = "ferrant.profiling.enabled";
constexpr const char* kProfilingAllowedHost = "ferrant.profiling.allowedHost";
constexpr const char* kTxDirCleanUpAgeSecs = "ferrant.txDir.cleanUpAgeSecs";
constexpr const char* kTxDirCleanUpIntervalSecs = "ferrant.txDir.cleanUpIntervalSecs";
constexpr const char* kMaxConnectionsPerHost = "ferrant.max.connections.per.host.internal.client";
constexpr const char* kSizeOfBulkSendingBytes = "ferrant.size.of.bulk.sending.bytes";
constexpr const char* kP2pTrackerEnabled = "ferrant.p2p.tracker.enabled";
constexpr const char* kP2pTrackerInternalPort = "ferrant.p2p.tracker.internal.port";
constexpr const char* kInternalUrl = "ferrant.internalUrl";
constexpr const char* kExternalUrl = "ferrant.externalUrl";
constexpr const char* kHttpClientStallTimeoutSecs = "ferrant.httpClient.stallTimeoutSecs";
constexpr const char* kRouterEnabled = "router.enabled";
constexpr const char* kHttpHeaderTimeoutSecs = "ferrant.http.headerTimeoutSecs";
constexpr const char* kHttpIdleTimeoutSecs = "ferrant.http.idleTimeoutSecs";
constexpr const char* kHttpMaxConnections = "ferrant.http.maxConnections";

const std::map<std::string, std::string>& Defaults() {
  static const std::map<std::string, std::string> defaults = {
      {kBlobStoreType, "dpst"},
      {kPort, "8048"},
      {kAuthProvider, "dpst"},
      {kLogLevel, "info"},
      {kTrafficMaxFileSizeMb, "25"},
      {kTrafficMaxFiles, "10"},
      {kTrafficRotationIntervalSecs, "0"},
      {kTrafficCompress, "true"},
      {kTrafficKeepLastDecompressed, "0"},
      {kTrafficIntervalSecs, "3"},
      {kTrafficEventsChannelSize, "1000"},
      {kSkipVerifyCertificate, "false"},
      {kProfilingPort, "8041"},
      {kProfilingEnabled, "true"},
      {kProfilingAllowedHost, "localhost"},
      {kTxDirCleanUpAgeSecs, "2592000"},
      {kTxDirCleanUpIntervalSecs, "3600"},
      {kMaxConnectionsPerHost, "50"},
      {kSizeOfBulkSendingBytes, "8000000"},
      {kP2pTrackerEnabled, "false"},
      {kP2pTrackerInternalPort, "8851"},
      {kHttpClientStallTimeoutSecs, "60"},
      {kRouterEnabled, "true"},
      // A thread per connection: a few hundred cover several senders' connection pools.
      {kHttpMaxConnections, "256"},
      {kHttpIdleTimeoutSecs, "60"},
      {kHttpHeaderTimeoutSecs, "30"},
  };
  return defaults;
}

}  // namespace

commons::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  bool negative = !digits.empty() && digits.front() == '-';
  if (digits.empty() || (negative && digits.size() == 1) || (!negative && digits.front() == '-')) {
    return commons::Unexpected(commons::Errorf("parsing %q: invalid syntax", text));
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return commons::Unexpected(commons::Errorf("parsing %q: value out of range", text));
  }
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      (text.front() == '+' && negative)) {
    return commons::Unexpected(commons::Errorf("parsing %q: invalid syntax", text));
  }
  return value;
}

namespace {

commons::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return commons::Unexpected(commons::Errorf("parsing %q: invalid syntax", text));
}

std::string JoinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

class UnifiedFerrantInternalConfig final : public FerrantInternalConfig {
 public:
  UnifiedFerrantInternalConfig(commons::sysconfig::HolderPtr sysConfig, std::string ferrantEtc,
                               std::string ferrantData, FatalHandler fatal)
      : sysConfig_(std::move(sysConfig)),
        ferrantEtc_(std::move(ferrantEtc)),
        ferrantData_(std::move(ferrantData)),
        fatal_(std::move(fatal)) {}

  std::string GetAuthProvider() const override {
    return Text(kAuthProvider) == "None" ? std::string() : std::string("dpst");
  }
  std::string GetBlobStoreDiskPath() const override { return JoinPath(ferrantData_, "blobstore"); }
  std::string GetBlobStoreType() const override { return Text(kBlobStoreType); }
  std::string GetExternalURL() const override {
    std::string url = sysConfig_->GetStringOrDefault(kExternalUrl, "");
    return url.empty() ? GetInternalURL() : url;
  }
  std::string GetHomeEtc() const override { return ferrantEtc_; }
  int64_t GetHttpClientStallTimeoutSecs() const override {
    return Int(kHttpClientStallTimeoutSecs, "HttpClientStallTimeoutSecs must be a positive integer",
               1);
  }
  int64_t GetHttpHeaderTimeoutSecs() const override {
    return Int(kHttpHeaderTimeoutSecs, "HttpHeaderTimeoutSecs must be a non-negative integer", 0);
  }
  int64_t GetHttpIdleTimeoutSecs() const override {
    return Int(kHttpIdleTimeoutSecs, "HttpIdleTimeoutSecs must be a non-negative integer", 0);
  }
  int64_t GetHttpMaxConnections() const override {
    return Int(kHttpMaxConnections, "HttpMaxConnections must be a positive integer", 1);
  }
  int GetInternalPort() const override { return Port(kPort, "Illegal port: "); }
  std::string GetInternalURL() const override {
    std::string url = sysConfig_->GetStringOrDefault(kInternalUrl, "");
    if (!url.empty()) return url;
    return "http://localhost:" + std::to_string(GetInternalPort());
  }
  std::string GetJoinKey() const override {
    auto key = sysConfig_->GetJoinKey();
    if (!key) {
      log::Errorf("%v", key.error());
      return "";
    }
    return *key;
  }
  std::string GetLogLevel() const override { return Text(kLogLevel); }
  int64_t GetMaxConnectionsPerHostInternalClient() const override {
    return ParseInt(Text(kMaxConnectionsPerHost)).value_or(0);
  }
  int GetP2pTrackerInternalPort() const override {
    return Port(kP2pTrackerInternalPort, "Illegal port: ");
  }
  std::string GetProfilingListenHost() const override {
    std::string host = Text(kProfilingAllowedHost);
    return host == "all" ? std::string() : host;
  }
  int GetProfilingListenPort() const override {
    return Port(kProfilingPort, "Illegal profiling port: ");
  }
  std::string GetRouterUrl() const override {
    if (Text(kRouterEnabled) != "true") return "";
    return sysConfig_->GetRouterBaseUrl();
  }
  std::string GetServiceId() const override {
    std::lock_guard lock(mu_);
    return serviceId_;
  }
  int64_t GetSizeOfBulkSendingBytes() const override {
    return Int(kSizeOfBulkSendingBytes,
               "Error reading configuration size.of.bulk.sending.bytes: ", std::nullopt, true);
  }
  int64_t GetTrafficEventsChannelSize() const override {
    return Int(kTrafficEventsChannelSize, "TrafficEventsChannelSize must be a positive integer", 1);
  }
  bool GetTrafficLogCompress() const override {
    std::string text = Text(kTrafficCompress);
    auto value = ParseBool(text);
    if (!value) {
      Fatal(commons::Sprintf("Could not parse value of traffic log compress configuration: %s %v",
                             text, value.error()));
      return false;
    }
    return *value;
  }
  int64_t GetTrafficLogIntervalSecs() const override {
    return Int(kTrafficIntervalSecs, "TrafficLogIntervalSecs must be a positive integer", 1);
  }
  int64_t GetTrafficLogKeepLastDecompressed() const override {
    return Int(kTrafficKeepLastDecompressed,
               "TrafficKeepLastDecompressed must be a positive integer", 0);
  }
  int64_t GetTrafficLogMaxFileSizeMb() const override {
    return Int(kTrafficMaxFileSizeMb, "TrafficLogMaxFileSizeMb must be a positive integer", 1);
  }
  int64_t GetTrafficLogMaxFiles() const override {
    return Int(kTrafficMaxFiles, "TrafficLogMaxFiles must be a positive integer", 1);
  }
  int64_t GetTrafficLogRotationIntervalSecs() const override {
    return Int(kTrafficRotationIntervalSecs,
               "TrafficLogRotationIntervalSecs must be a positive integer", 0);
  }
  std::string GetTxDir() const override { return JoinPath(ferrantData_, "tx"); }
  int64_t GetTxDirCleanUpAgeInSeconds() const override {
    return Int(kTxDirCleanUpAgeSecs,
               "Error reading configuration txDirCleanUpAgeInSeconds: ", std::nullopt, true);
  }
  int64_t GetTxDirCleanUpIntervalInSeconds() const override {
    return Int(kTxDirCleanUpIntervalSecs,
               "Error reading configuration txDirCleanUpIntervalInSeconds: ", std::nullopt, true);
  }
  commons::Status InitInternalConfig() override { return {}; }
  bool IsP2pTrackerEnabled() const override {
    auto value = ParseBool(Text(kP2pTrackerEnabled));
    if (!value) {
      Fatal(commons::Sprintf("Error reading configuration p2p.tracker.enabled: false %v",
                             value.error()));
      return false;
    }
    return *value;
  }
  bool IsProfilingEnabled() const override {
    return Bool(kProfilingEnabled, "Could not parse value of profilingDisabled configuration: ");
  }
  bool IsSkipVerifyCertificate() const override {
    return Bool(kSkipVerifyCertificate,
                "Could not parse value of skipVerifyCertificate configuration: ");
  }
  void SetServiceId(std::string serviceId) override {
    std::lock_guard lock(mu_);
    serviceId_ = std::move(serviceId);
  }

 private:
  std::string Text(const char* key) const {
    return sysConfig_->GetStringOrDefault(key, Defaults().at(key));
  }

  void Fatal(const std::string& message) const { fatal_(message); }

  // An integer with an optional lower bound. `withValue` puts the parsed value after the message.
  int64_t Int(const char* key, const char* message, std::optional<int64_t> min,
              bool withValue = false) const {
    auto value = ParseInt(Text(key));
    int64_t parsed = value.value_or(0);
    if (value && (!min || parsed >= *min)) return parsed;
    std::string text = message;
    if (withValue) text += std::to_string(parsed);
    if (!value) text += " " + value.error().message();
    Fatal(text);
    return parsed;
  }

  int Port(const char* key, const char* message) const {
    auto value = ParseInt(Text(key));
    int64_t parsed = value.value_or(0);
    if (value && parsed > 0 && parsed <= 65535) return static_cast<int>(parsed);
    std::string text = message + std::to_string(parsed);
    if (!value) text += " " + value.error().message();
    Fatal(text);
    return static_cast<int>(parsed);
  }

  bool Bool(const char* key, const char* message) const {
    std::string text = Text(key);
    auto value = ParseBool(text);
    if (!value) {
      Fatal(message + text);
      return false;
    }
    return *value;
  }

  commons::sysconfig::HolderPtr sysConfig_;
  std::string ferrantEtc_;
  std::string ferrantData_;
  FatalHandler fatal_;
  mutable std::mutex mu_;
  std::string serviceId_;
};

class UnifiedConfig final : public AppConfig {
 public:
  UnifiedConfig(DepoConfigPtr depoConfig, std::unique_ptr<FerrantInternalConfig> internalConfig)
      : depoConfig_(std::move(depoConfig)), internalConfig_(std::move(internalConfig)) {}

  DepoConfig& GetDepoConfig() const override { return *depoConfig_; }
  FerrantInternalConfig& GetFerrantInternalConfig() const override { return *internalConfig_; }

 private:
  DepoConfigPtr depoConfig_;
  std::unique_ptr<FerrantInternalConfig> internalConfig_;
};

}  // namespace

FatalHandler DefaultFatalHandler() {
  return [](const std::string& message) { log::Fatalf("%s", message); };
}

std::map<std::string, commons::sysconfig::Value> DefaultValues() {
  std::map<std::string, commons::sysconfig::Value> values;
  for (const auto& [key, text] : Defaults()) values.emplace(key, text);
  return values;
}

namespace {

// Cleaned slash-separated join, absolute when the base path is (or the URL has a host).
std::string JoinUrlPath(std::string_view basePath, std::string_view rel, bool absolute) {
  std::vector<std::string_view> segments;
  auto add = [&segments](std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view seg = path.substr(start, end - start);
      if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segments.push_back(seg);
      }
      start = end + 1;
    }
  };
  add(basePath);
  add(rel);
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out.append(segments[i]);
  }
  return out;
}

}  // namespace

commons::Result<std::string> JoinBaseUrl(std::string_view baseUrl, std::string_view rel) {
  auto parsed = boost::urls::parse_uri_reference(baseUrl);
  if (!parsed || !IsValidUrlReference(baseUrl)) {
    if (parsed) return commons::Unexpected(commons::Errorf("malformed authority"));
    return commons::Unexpected(commons::Errorf("%s", parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  bool absolute = url.has_authority() || url.encoded_path().starts_with("/");
  url.set_encoded_path(JoinUrlPath(url.encoded_path(), rel, absolute));
  return std::string(url.buffer());
}

std::unique_ptr<FerrantInternalConfig> NewUnifiedFerrantInternalConfig(
    commons::sysconfig::HolderPtr sysConfig, std::string ferrantEtc, std::string ferrantData,
    FatalHandler fatal) {
  return std::make_unique<UnifiedFerrantInternalConfig>(std::move(sysConfig), std::move(ferrantEtc),
                                                        std::move(ferrantData), std::move(fatal));
}

AppConfigPtr NewUnifiedConfigFrom(DepoConfigPtr depoConfig,
                                  std::unique_ptr<FerrantInternalConfig> internalConfig) {
  return std::make_shared<UnifiedConfig>(std::move(depoConfig), std::move(internalConfig));
}

AppConfigPtr NewUnifiedConfig(const std::string& etcDir, const std::string& dataDir,
                              const std::string& systemConfigFile, FatalHandler fatal) {
  // Load never fails: an unreadable file is logged and the defaults and environment remain.
  auto holder = commons::sysconfig::Load(systemConfigFile,
                                         commons::sysconfig::WithDefaultValues(DefaultValues()));
  auto depoConfig = NewFileBasedDepoConfig(JoinPath(etcDir, "ferrant.depotry.yaml"));
  return NewUnifiedConfigFrom(
      std::move(depoConfig),
      NewUnifiedFerrantInternalConfig(std::move(holder), etcDir, dataDir, std::move(fatal)));
}

commons::Status Validate(const AppConfig& config) {
  const auto& internal = config.GetFerrantInternalConfig();
  const auto& depo = config.GetDepoConfig();
  std::string type = internal.GetBlobStoreType();
  if (type != "fs" && type != "dpst") {
    return commons::Unexpected(commons::Errorf("blobStoreType value is illegal"));
  }
  std::string baseUrl = depo.GetBaseUrl();
  if (type == "dpst" && (baseUrl.empty() || depo.GetAccessToken().empty())) {
    return commons::Unexpected(
        commons::Errorf("Depotry baseUrl or accessToken value was not provided or too short"));
  }
  if (!IsValidUrlReference(baseUrl)) {
    return commons::Unexpected(commons::Errorf("Depotry baseUrl is invalid"));
  }
  if (!IsValidUrlReference(internal.GetInternalURL())) {
    return commons::Unexpected(commons::Errorf("internalUrl is invalid"));
  }
  if (!IsValidUrlReference(internal.GetExternalURL())) {
    return commons::Unexpected(commons::Errorf("externalUrl is invalid"));
  }
  if (internal.GetAuthProvider().empty()) log::Errorf("No authentication provider was set");
  return {};
}

AppConfigPtr NewAppConfig(const std::string& etcDir, const std::string& dataDir,
                          const std::string& systemConfigFile, FatalHandler fatal) {
  auto config = NewUnifiedConfig(etcDir, dataDir, systemConfigFile, fatal);
  if (auto valid = Validate(*config); !valid) {
    fatal(commons::Sprintf("Configuration validation error: %v", valid.error()));
    return nullptr;
  }
  return config;
}

}  // namespace ferrant::config
