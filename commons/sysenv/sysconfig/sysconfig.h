// The system configuration: one YAML file (system.yaml, or any YAML file given to Load), with
// environment overrides and load-time defaults, read through a Holder.
//
//   auto holder = sysconfig::Load(home->SystemConfigFile(),
//                                 sysconfig::WithDefaultValues({{"ferrant.port", "8048"}}));
//   std::string port = holder->GetStringOrDefault("ferrant.port", "8048");
//
// Keys are dotted paths into the YAML tree. A key resolves, in order, from the environment
// (KeyToEnvVarName: TV_ + the key upper-cased with "." as "_"), from the file, then - when the
// key has a first segment followed by a dot - from both again with that segment replaced by
// "shared", and only then from the defaults, for the key and then for its shared form. The
// environment is read at every lookup; the file once, at Load. Nothing is cached.
//
// Load never fails: a missing, unreadable or invalid file logs one warning through the loader's
// logger (by default plain lines on standard output) and the holder runs on the environment and
// the defaults.
//
// Text values holding an encrypted value text are decrypted with the master key when read with
// GetString, GetStringOrDefault, GetJoinKey or Unmarshal (list elements are not); a value that
// cannot be decrypted is used as written. The master key is looked up anew for every such read.
//
// Beside reading: FileHandler edits the file's tree and saves it back atomically; Encrypt
// encrypts the plain secrets in place; a load with WithFileWatchConfig watches the file and
// carries changes of chosen keys into the holder.
//
// Thread safety: every Holder operation may run from any number of threads at once, edits and
// the watch task included. The file tree is guarded by the holder's readers-writer lock, which
// the file resolver shares: SetValue takes its write side, Save and every read its read side.
// Operations over all keys (PrintableEffectiveConfig, Unmarshal, Encrypt) take it per step, so
// beside a concurrent edit they may see some keys before and some after it. Nothing here logs a
// value, a decrypted value or a key's content.
//
// Errors: ConfigKeyNotFoundError and ConfigNilValueError are tested by exact kind, never through
// the cause chain (IsConfigKeyNotFoundError, IsConfigNilValueError).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/crypto/crypto.h"
#include "commons/log/logger.h"
#include "commons/sysenv/sysconfig/node_value.h"
#include "commons/sysenv/sysconfig/unmarshal.h"
#include "commons/sysenv/sysconfig/value.h"

namespace commons::sysconfig {

// Where a value came from; kNone means that a resolver holds no value for the key.
enum class ConfigSource { kNone, kEnvironmentVariable, kFile, kDefaultValue };

// "None", "Environment Variable", "File", "Default Value".
std::string_view ToString(ConfigSource source);

struct ConfigValue {
  Value value;
  ConfigSource source = ConfigSource::kNone;
  // The variable's name (environment), the key as asked (file, defaults), the failure text (file,
  // with kNone), else empty.
  std::string source_details;
};

// Every key that resolved, with its value.
using ResolveReport = std::map<std::string, ConfigValue>;

// Text: "config key not found: <key>", or the message given at construction.
inline const ErrorKind ConfigKeyNotFoundError{"config key not found", Code::kNotFound};
// Text: "cannot process unexpected nil value: <key>".
inline const ErrorKind ConfigNilValueError{"config nil value", Code::kFailedPrecondition};

Error NewConfigKeyNotFoundError(std::string_view key, std::string_view message = {});
Error NewConfigNilValueError(std::string_view key);

bool IsConfigKeyNotFoundError(const Error& err);
bool IsConfigNilValueError(const Error& err);

// "TV_" + the key with every "." replaced by "_", upper-cased.
std::string KeyToEnvVarName(std::string_view key);

using KeyMatcherFunc = std::function<bool(std::string_view key)>;

// True when the key's last "."-separated segment ends in key, password, secret or token, in any
// case (joinKey and apiToken are secrets; joinKeyFile is not).
bool DefaultSecretKeyMatcher(std::string_view key);

// Read and edit access to the loaded configuration file. When no file was loaded a no-op handler
// stands in: Exists is false, GetValue finds nothing ("file does not exist"), SetValue and Save
// fail with "file does not exist".
//
// Edits change the tree in memory only, under the write side of the holder's lock (readers wait
// for them), and reach the file at Save, which replaces it atomically and only when its content
// would change. A saved file reads back to the same values; comments are not kept.
class FileHandler {
 public:
  virtual ~FileHandler() = default;
  virtual bool Exists() const = 0;
  // The key's value in the file, as the file resolver finds it; takes the read side of the lock.
  virtual ConfigValue GetValue(std::string_view key) const = 0;
  // Writes the tree to the file when its content changed, keeping the file's mode.
  virtual Status Save(const Context& ctx) = 0;

  // Sets the dotted key's value in the tree, creating the mappings on the way. `value` is
  // nothing, a scalar or a list of scalars (see node_value.h); a new text is written
  // double-quoted, an existing text keeps its quoting. Other types fail with "could not set
  // value for key '<key>': unsupported value type: <type> (value: <value>)".
  template <class T>
  Status SetValue(std::string_view key, const T& value) {
    return SetNodeValue(key, ToNodeValue(value));
  }
  virtual Status SetNodeValue(std::string_view key, const NodeValue& value) = 0;
};

using FileHandlerPtr = std::shared_ptr<FileHandler>;

// The loaded configuration. Shared by the components that read it, hence shared ownership.
class Holder {
 public:
  virtual ~Holder() = default;

  virtual FileHandlerPtr FileHandler() const = 0;
  // "shared.security.joinKey", or the file named by "shared.security.joinKeyFile"; decrypted
  // when needed; white space trimmed.
  virtual Result<std::string> GetJoinKey() const = 0;
  // "shared.security.masterKey", or the file named by "shared.security.masterKeyFile"; trimmed
  // and decoded from hexadecimal; never decrypted.
  virtual Result<crypto::SecretKeyPtr> GetMasterKey() const = 0;
  // The existing absolute path that the file key names; a relative path counts from the
  // product's var folder.
  virtual Result<std::string> GetPath(std::string_view file_key) const = 0;
  // The value's text form, not decrypted; a list's elements joined with ",".
  virtual Result<std::string> GetRawString(std::string_view key) const = 0;
  // http://localhost:<router.entrypoints.internalPort, default 8046>
  virtual std::string GetRouterBaseUrl() const = 0;
  // GetRawString, decrypted when it holds an encrypted value text.
  virtual Result<std::string> GetString(std::string_view key) const = 0;
  // GetString, or `default_value` on any failure.
  virtual std::string GetStringOrDefault(std::string_view key,
                                         std::string_view default_value) const = 0;
  // One line "key (source[: details]): value" per resolved key, sorted; secrets as "*****".
  virtual std::string PrintableEffectiveConfig() const = 0;

  // The nested map that Unmarshal decodes: every resolved key split at ".", parents lower-cased,
  // the last part in its own case; null values left out; text decrypted; empty top-level maps
  // dropped. Fails when a key is both a value and the parent of another key.
  virtual Result<ConfigMap> UnmarshalMap() const = 0;

  // Fills the record from every resolved key through its binding (see unmarshal.h).
  template <class T>
  Status Unmarshal(T* record, const Binding<T>& binding) const {
    auto map = UnmarshalMap();
    if (!map) return Unexpected(map.error());
    return binding.Decode(*map, record);
  }
};

using HolderPtr = std::shared_ptr<Holder>;

class configHolder;
struct loadOpts;
// One load option: it may change the holder under construction and the load options. Options
// run in the order given, before the file is read.
using loadOpt = std::function<void(configHolder&, loadOpts&)>;

// Copies every entry into the load defaults, adding keys and replacing the value of a key
// already there (the built-in default path keys included).
loadOpt WithDefaultValues(std::map<std::string, Value> values);
// The loader's logger (default: plain lines on standard output, every level).
loadOpt WithLogger(log::LoggerPtr logger);

// Called after each change of the watched file was handled; a failure is logged and the next
// listener still runs.
using UpdateListenersFunc = std::function<Status()>;

// Watching the configuration file. Every `polling_interval` (which must be positive) the file's
// modification time is checked; when it moved forward the file is read anew, the values of the
// updatable keys are set in the holder's tree (in memory; the file is not written), and the
// listeners run, one after the other, on the watch task. A key ending in "*" stands for every
// key that begins with the text before it. A key gone from the file falls back to its load
// default, or to nothing. The watch ends when `context` ends.
struct FileWatchConfig {
  commons::Context context = commons::Context::Background();
  std::vector<std::string> updatable_keys;
  Duration polling_interval{};
};

// Starts the watch task at Load. A polling interval that is not positive starts nothing and
// logs one error line.
loadOpt WithFileWatchConfig(FileWatchConfig config);
// Appends listeners; the holder keeps them only when a watch is configured.
loadOpt WithUpdateListeners(std::vector<UpdateListenersFunc> listeners);

// Reads the file and builds the holder; never fails.
HolderPtr Load(const std::string& path, std::vector<loadOpt> options);
template <class... Options>
HolderPtr Load(const std::string& path, Options... options) {
  return Load(path, std::vector<loadOpt>{std::move(options)...});
}

// What Encrypt did: the result text of each secret key it looked at.
struct EncryptReport {
  std::map<std::string, std::string> keys_result;

  // One "key: result" line per key, ascending by bytes, no line break after the last.
  std::string String() const;
};

// Encrypts in place, with the master key, every secret of the configuration that is still plain:
// secret values in the file's tree (in memory until the caller saves through FileHandler) and
// the secret files named by "...File" keys (replaced atomically, keeping mode and owner). The
// master key itself is never encrypted. Fails, with nothing changed, when there is no usable
// master key; otherwise each key's outcome is in the report. Not for concurrent use with
// itself or with Unmarshal and PrintableEffectiveConfig, which list keys without the lock.
Result<EncryptReport> Encrypt(Holder& holder);

}  // namespace commons::sysconfig
