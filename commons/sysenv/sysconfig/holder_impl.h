// The holder record behind Holder, and the load options. Private to the component: the
// editing, encrypting and watching code builds on resolveValue, allKeys and resolveAll.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/sysenv/sysconfig/resolvers.h"
#include "commons/sysenv/sysconfig/sysconfig.h"

namespace commons::sysconfig {

// The key of the master key that encrypts secret values; never encrypted itself.
inline constexpr std::string_view kMasterKeyKey = "shared.security.masterKey";

struct loadOpts {
  std::map<std::string, Value> defaultValues;
  std::string configFilePath;
  KeyMatcherFunc secretKeyMatcher;
  log::LoggerPtr logger;
  std::vector<valueResolverPtr> optionalResolvers;
  std::optional<FileWatchConfig> fileWatchConfig;
  std::vector<UpdateListenersFunc> updateListeners;
};

// The options before any option runs: the two default secret-file paths, the default secret
// matcher and logger, no optional resolvers.
loadOpts createDefaultConfigOpts();

class configHolder final : public Holder {
 public:
  configHolder();

  FileHandlerPtr FileHandler() const override;
  Result<std::string> GetJoinKey() const override;
  Result<crypto::SecretKeyPtr> GetMasterKey() const override;
  Result<std::string> GetPath(std::string_view file_key) const override;
  Result<std::string> GetRawString(std::string_view key) const override;
  std::string GetRouterBaseUrl() const override;
  Result<std::string> GetString(std::string_view key) const override;
  std::string GetStringOrDefault(std::string_view key,
                                 std::string_view default_value) const override;
  std::string PrintableEffectiveConfig() const override;
  Result<ConfigMap> UnmarshalMap() const override;

  // One key through the chain; a ConfigKeyNotFoundError (empty message) when nothing holds it.
  // Takes no lock.
  Result<ConfigValue> resolveValue(std::string_view key) const;
  // Every key any resolver knows, once each (case variants merged), sorted by bytes. The file
  // resolver lists its keys under the read side of the lock; the caller must not hold it.
  std::vector<std::string> allKeys() const;
  // Every key of allKeys that resolves, with its value, each resolved under the read side.
  ResolveReport resolveAll() const;

  // Encrypt of the public header; see there.
  Result<EncryptReport> Encrypt() const;

  // Set up by Load, then only read.
  const std::shared_ptr<std::shared_mutex> lock;
  log::LoggerPtr logger;
  std::vector<valueResolverPtr> orderedResolvers;
  FileHandlerPtr fileHandler;
  KeyMatcherFunc isSecretKey;
  // Run by the watch task after each handled change.
  std::vector<UpdateListenersFunc> updateListeners;

 private:
  Result<std::string> getStringFromPropertyOrFile(std::string_view key) const;
  Result<std::string> getPath(std::string_view file_key, std::string_view reported_key) const;
  crypto::SecretKeyPtr getMasterKeyOrNil() const;
  std::string decryptIfNeeded(std::string text) const;
};

// A relative path counts from the product's var folder; "/..." is taken unchanged.
Result<std::string> resolveFilePath(std::string_view path);

// Starts the task that watches the configuration file (Load does, when the options carry a
// watch configuration). The task holds the holder weakly and ends when the watch context ends,
// or early once the holder is gone.
void startConfigFileWatch(const std::shared_ptr<configHolder>& holder, const loadOpts& opts);

}  // namespace commons::sysconfig
