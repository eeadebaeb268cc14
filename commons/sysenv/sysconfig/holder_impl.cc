#include "commons/sysenv/sysconfig/holder_impl.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/home/home.h"
#include "commons/utils/stringutil/stringutil.h"

namespace commons::sysconfig {
namespace {

constexpr std::string_view kJoinKeyKey = "shared.security.joinKey";
constexpr std::string_view kFileKeySuffix = "File";
constexpr std::string_view kRouterPortKey = "router.entrypoints.internalPort";
constexpr std::string_view kDefaultRouterPort = "8046";
constexpr std::string_view kMaskedValue = "*****";

using stringutil::ToLowerAscii;
using stringutil::TrimSpace;

// "shared" + the key from its first dot on, when that dot is not the first character.
std::string toSharedKey(std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(key);
  return "shared" + std::string(key.substr(dot));
}

// The text a single-key read returns: lists joined with "," and no blanks.
Result<std::string> valueToString(const Value& value, std::string_view key) {
  if (value.IsNil()) return Unexpected(NewConfigNilValueError(key));
  if (const Value::List* list = value.AsList()) {
    std::string out;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out.push_back(',');
      out += (*list)[i].ToString();
    }
    return out;
  }
  return value.ToString();
}

bool addResolver(const Context& ctx, configHolder& holder, const valueResolverPtr& resolver) {
  if (auto s = resolver->init(ctx); !s) {
    holder.logger->Warningfc(ctx, "Error while initializing %s resolver : %v",
                             ToString(resolver->source()), s.error());
    return false;
  }
  holder.orderedResolvers.push_back(resolver);
  return true;
}

void addEnvVarResolver(const Context& ctx, configHolder& holder, const loadOpts&) {
  addResolver(ctx, holder, std::make_shared<environmentVariableResolver>());
}

void addConfigFileResolver(const Context& ctx, configHolder& holder, const loadOpts& opts) {
  holder.fileHandler = std::make_shared<noopFileHandler>();
  auto resolver =
      std::make_shared<configFileResolver>(holder.lock, opts.configFilePath, opts.logger);
  if (addResolver(ctx, holder, resolver)) holder.fileHandler = resolver;
}

void addDefaultValueResolver(const Context& ctx, configHolder& holder, const loadOpts& opts) {
  addResolver(ctx, holder, std::make_shared<defaultValueResolver>(opts.defaultValues));
}

void addOptionalResolvers(const Context& ctx, configHolder& holder, const loadOpts& opts) {
  for (const valueResolverPtr& r : opts.optionalResolvers) addResolver(ctx, holder, r);
}

}  // namespace

std::string_view ToString(ConfigSource source) {
  switch (source) {
    case ConfigSource::kNone:
      return "None";
    case ConfigSource::kEnvironmentVariable:
      return "Environment Variable";
    case ConfigSource::kFile:
      return "File";
    case ConfigSource::kDefaultValue:
      return "Default Value";
  }
  return "None";
}

Error NewConfigKeyNotFoundError(std::string_view key, std::string_view message) {
  if (!message.empty()) return Error(ConfigKeyNotFoundError, std::string(message));
  return Error(ConfigKeyNotFoundError, "config key not found: " + std::string(key));
}

Error NewConfigNilValueError(std::string_view key) {
  return Error(ConfigNilValueError, Sprintf("cannot process unexpected nil value: %s", key));
}

bool IsConfigKeyNotFoundError(const Error& err) { return &err.kind() == &ConfigKeyNotFoundError; }
bool IsConfigNilValueError(const Error& err) { return &err.kind() == &ConfigNilValueError; }

std::string KeyToEnvVarName(std::string_view key) {
  std::string name = "TV_";
  name.reserve(3 + key.size());
  for (char c : key) {
    if (c == '.') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name.push_back(c);
  }
  return name;
}

bool DefaultSecretKeyMatcher(std::string_view key) {
  size_t dot = key.rfind('.');
  std::string last = ToLowerAscii(dot == std::string_view::npos ? key : key.substr(dot + 1));
  for (std::string_view suffix : {"key", "password", "secret", "token"}) {
    if (std::string_view(last).ends_with(suffix)) return true;
  }
  return false;
}

loadOpt WithDefaultValues(std::map<std::string, Value> values) {
  return [values = std::move(values)](configHolder&, loadOpts& opts) {
    for (const auto& [key, value] : values) opts.defaultValues[key] = value;
  };
}

loadOpt WithLogger(log::LoggerPtr logger) {
  return [logger = std::move(logger)](configHolder&, loadOpts& opts) {
    if (logger) opts.logger = logger;
  };
}

loadOpt WithFileWatchConfig(FileWatchConfig config) {
  return [config = std::move(config)](configHolder&, loadOpts& opts) {
    opts.fileWatchConfig = config;
  };
}

loadOpt WithUpdateListeners(std::vector<UpdateListenersFunc> listeners) {
  return [listeners = std::move(listeners)](configHolder&, loadOpts& opts) {
    opts.updateListeners.insert(opts.updateListeners.end(), listeners.begin(), listeners.end());
  };
}

loadOpts createDefaultConfigOpts() {
  loadOpts opts;
  opts.defaultValues[std::string(kMasterKeyKey) + std::string(kFileKeySuffix)] =
      Value("etc/security/master.key");
  opts.defaultValues[std::string(kJoinKeyKey) + std::string(kFileKeySuffix)] =
      Value("etc/security/join.key");
  opts.secretKeyMatcher = DefaultSecretKeyMatcher;
  opts.logger = log::DefaultLogger();
  return opts;
}

HolderPtr Load(const std::string& path, std::vector<loadOpt> options) {
  auto holder = std::make_shared<configHolder>();
  loadOpts opts = createDefaultConfigOpts();
  for (const loadOpt& option : options) {
    if (option) option(*holder, opts);
  }
  opts.configFilePath = path;
  holder->logger = opts.logger;
  holder->isSecretKey = opts.secretKeyMatcher;

  const Context ctx = Context::Background();
  addEnvVarResolver(ctx, *holder, opts);
  addConfigFileResolver(ctx, *holder, opts);
  addDefaultValueResolver(ctx, *holder, opts);
  addOptionalResolvers(ctx, *holder, opts);
  if (opts.fileWatchConfig) {
    holder->updateListeners = opts.updateListeners;
    startConfigFileWatch(holder, opts);
  }
  return holder;
}

Result<std::string> resolveFilePath(std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  auto var_dir = home::ResolveProductVarDir();
  if (!var_dir) {
    return Unexpected(
        Errorf("could not resolve path for relative file '%s': %w", path, var_dir.error()));
  }
  return home::CleanPath(*var_dir + "/" + std::string(path));
}

// --- configHolder ---

configHolder::configHolder()
    : lock(std::make_shared<std::shared_mutex>()),
      logger(log::DefaultLogger()),
      fileHandler(std::make_shared<noopFileHandler>()),
      isSecretKey(DefaultSecretKeyMatcher) {}

FileHandlerPtr configHolder::FileHandler() const {
  std::shared_lock guard(*lock);
  return fileHandler;
}

Result<ConfigValue> configHolder::resolveValue(std::string_view key) const {
  auto nonDefaultPass = [this](std::string_view k) -> std::optional<ConfigValue> {
    for (const valueResolverPtr& r : orderedResolvers) {
      ConfigValue cv = r->getValue(k);
      if (cv.source == ConfigSource::kNone || cv.source == ConfigSource::kDefaultValue) continue;
      return cv;
    }
    return std::nullopt;
  };
  auto defaultPass = [this](std::string_view k) -> std::optional<ConfigValue> {
    for (const valueResolverPtr& r : orderedResolvers) {
      if (r->source() != ConfigSource::kDefaultValue) continue;
      ConfigValue cv = r->getValue(k);
      if (cv.source == ConfigSource::kNone) return std::nullopt;
      return cv;
    }
    return std::nullopt;
  };

  if (auto cv = nonDefaultPass(key)) return std::move(*cv);
  const std::string shared = toSharedKey(key);
  const bool has_shared_form = shared != key;
  if (has_shared_form) {
    if (auto cv = nonDefaultPass(shared)) return std::move(*cv);
  }
  if (auto cv = defaultPass(key)) return std::move(*cv);
  if (has_shared_form) {
    if (auto cv = defaultPass(shared)) return std::move(*cv);
  }
  return Unexpected(NewConfigKeyNotFoundError(key));
}

std::vector<std::string> configHolder::allKeys() const {
  std::map<std::string, std::string> winners;  // by lower-case form
  for (const valueResolverPtr& r : orderedResolvers) {
    for (std::string& key : r->allKeys()) {
      std::string lower = ToLowerAscii(key);
      auto it = winners.find(lower);
      if (it == winners.end()) {
        winners.emplace(std::move(lower), std::move(key));
        continue;
      }
      std::string& winner = it->second;
      if (winner == key) continue;
      // The environment only knows lower-case keys: the file's or the defaults' spelling wins.
      if (winner == lower) {
        winner = std::move(key);
        continue;
      }
      logger->Debugfc(Context::Background(),
                      "Key '%s' is ignored since it already exists with different casing: '%s'",
                      key, winner);
    }
  }
  std::vector<std::string> keys;
  keys.reserve(winners.size());
  for (auto& [lower, key] : winners) keys.push_back(std::move(key));
  std::stable_sort(keys.begin(), keys.end());
  return keys;
}

ResolveReport configHolder::resolveAll() const {
  ResolveReport report;
  for (const std::string& key : allKeys()) {
    Result<ConfigValue> cv;
    {
      std::shared_lock guard(*lock);
      cv = resolveValue(key);
    }
    if (!cv) {
      logger->Warningfc(Context::Background(),
                        "Could not resolve config value for key '%s', although it was just "
                        "returned as part of all keys... Ignoring.",
                        key);
      continue;
    }
    report.emplace(key, std::move(*cv));
  }
  return report;
}

Result<std::string> configHolder::GetRawString(std::string_view key) const {
  Result<ConfigValue> cv;
  {
    std::shared_lock guard(*lock);
    cv = resolveValue(key);
  }
  if (!cv) return Unexpected(cv.error());
  return valueToString(cv->value, key);
}

crypto::SecretKeyPtr configHolder::getMasterKeyOrNil() const {
  auto key = GetMasterKey();
  return key ? *key : nullptr;
}

std::string configHolder::decryptIfNeeded(std::string text) const {
  crypto::SecretKeyPtr key = getMasterKeyOrNil();
  if (!key) return text;
  auto plain = crypto::Decrypt(text, *key);
  if (!plain) return text;
  return std::move(*plain);
}

Result<std::string> configHolder::GetString(std::string_view key) const {
  auto raw = GetRawString(key);
  if (!raw) return raw;
  return decryptIfNeeded(std::move(*raw));
}

std::string configHolder::GetStringOrDefault(std::string_view key,
                                             std::string_view default_value) const {
  auto v = GetString(key);
  return v ? std::move(*v) : std::string(default_value);
}

Result<std::string> configHolder::getPath(std::string_view file_key,
                                          std::string_view reported_key) const {
  auto raw = GetRawString(file_key);
  if (!raw) return raw;
  auto path = resolveFilePath(*raw);
  if (!path) {
    return Unexpected(
        Errorf("could not resolve file path for key '%s': %w", reported_key, path.error()));
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    return Unexpected(NewConfigKeyNotFoundError(
        reported_key,
        Sprintf("failed resolving '%s' key; file does not exist: %s", reported_key, *path)));
  }
  return path;
}

Result<std::string> configHolder::GetPath(std::string_view file_key) const {
  return getPath(file_key, file_key);
}

Result<std::string> configHolder::getStringFromPropertyOrFile(std::string_view key) const {
  auto raw = GetRawString(key);
  if (raw || IsConfigNilValueError(raw.error())) return raw;
  auto path = getPath(std::string(key) + std::string(kFileKeySuffix), key);
  if (!path) return path;
  auto content = io::ReadFile(*path);
  if (!content) {
    return Unexpected(Errorf("failed resolving key '%s'; could not read value from file '%s': %w",
                             key, *path, content.error()));
  }
  return content;
}

Result<std::string> configHolder::GetJoinKey() const {
  auto value = getStringFromPropertyOrFile(kJoinKeyKey);
  if (!value) return value;
  // Trimmed before decrypting too, so that an encrypted key in a file ending in a line feed
  // still decrypts.
  return std::string(TrimSpace(decryptIfNeeded(std::string(TrimSpace(*value)))));
}

Result<crypto::SecretKeyPtr> configHolder::GetMasterKey() const {
  auto value = getStringFromPropertyOrFile(kMasterKeyKey);
  if (!value) return Unexpected(value.error());
  return crypto::DecodeSecretKeyFromHex(TrimSpace(*value));
}

std::string configHolder::GetRouterBaseUrl() const {
  return "http://localhost:" + GetStringOrDefault(kRouterPortKey, kDefaultRouterPort);
}

std::string configHolder::PrintableEffectiveConfig() const {
  std::string out;
  for (const auto& [key, cv] : resolveAll()) {
    if (!out.empty()) out.push_back('\n');
    std::string details;
    if (!cv.source_details.empty() && cv.source_details != key) {
      details = ": " + cv.source_details;
    }
    std::string value = isSecretKey(key) ? std::string(kMaskedValue) : cv.value.ToString();
    out += Sprintf("%s (%s%s): %v", key, ToString(cv.source), details, value);
  }
  return out;
}

Result<ConfigMap> configHolder::UnmarshalMap() const {
  ResolveReport report = resolveAll();
  crypto::SecretKeyPtr master_key = getMasterKeyOrNil();
  ConfigMap top;
  for (const auto& [key, cv] : report) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t dot = key.find('.', start);
      parts.push_back(key.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    ConfigMap* m = &top;
    std::string parent_key;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) parent_key.push_back('.');
      parent_key += parts[i];
      std::string lower = ToLowerAscii(parts[i]);
      auto it = m->find(lower);
      if (it == m->end()) {
        it = m->emplace(lower, ConfigNode{Value(), std::make_shared<ConfigMap>()}).first;
      } else if (!it->second.IsMap()) {
        return Unexpected(Errorf(kinds::kInvalidArgument,
                                 "invalid configuration. While trying to populate config value "
                                 "for key '%s', found a value for a parent key '%s': %v",
                                 key, parent_key, it->second.value));
      }
      m = it->second.map.get();
    }
    if (cv.value.IsNil()) continue;
    Value value = cv.value;
    if (const std::string* text = value.AsString(); text != nullptr && master_key) {
      if (auto plain = crypto::Decrypt(*text, *master_key)) value = Value(std::move(*plain));
    }
    (*m)[parts.back()] = ConfigNode{std::move(value), nullptr};
  }
  for (auto it = top.begin(); it != top.end();) {
    if (it->second.IsMap() && it->second.map->empty()) {
      it = top.erase(it);
    } else {
      ++it;
    }
  }
  return top;
}

}  // namespace commons::sysconfig
