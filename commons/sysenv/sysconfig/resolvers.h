// The value resolvers behind a holder, and the file resolver's access to the file tree.
// Private to the component (the editing and watching code builds on it).
//
// Resolvers are immutable after init, except the file resolver's tree, which is guarded by the
// holder's lock: the resolver holds the lock by reference and never owns one. Its getValue takes
// no lock (the caller holds the read side); allKeys and FileHandler::GetValue take the read side
// themselves, so listing keys is safe beside edits.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "commons/sysenv/sysconfig/sysconfig.h"
#include "commons/sysenv/sysconfig/yaml_node.h"

namespace commons::sysconfig {

// The parts of a key split at `sep` (empty parts kept), and the first `count` of them joined again.
std::vector<std::string> SplitKey(std::string_view key, std::string_view sep);
std::string JoinParts(const std::vector<std::string>& parts, size_t count, std::string_view sep);

// The lookup failures of the file tree, beside ConfigKeyNotFoundError.
inline const ErrorKind unexpectedNodeKindError{"unexpected node kind", Code::kInvalidArgument};
inline const ErrorKind keyFoundButNoContentNodeError{"key found but no content node",
                                                     Code::kInvalidArgument};

Error NewUnexpectedNodeKindError(std::string_view key, NodeKind expected, NodeKind actual);
Error NewKeyFoundButNoContentNodeError(std::string_view key);

// One step of a key's walk down the file tree: the value node of the entry named parts[p] among
// a mapping's children (name and value in turn), nullptr when there is none. A name that is no
// scalar, or one without its value, fails with the key up to parts[p].
Result<YamlNode*> FindEntryValue(const YamlNode& mapping, const std::vector<std::string>& parts,
                                 size_t p, std::string_view sep);

class valueResolver {
 public:
  virtual ~valueResolver() = default;
  virtual std::vector<std::string> allKeys() const = 0;
  // Source kNone when the resolver holds no value for the key.
  virtual ConfigValue getValue(std::string_view key) const = 0;
  // Runs once, when the resolver is added to a holder.
  virtual Status init(const Context& ctx) = 0;
  virtual ConfigSource source() const = 0;
};

using valueResolverPtr = std::shared_ptr<valueResolver>;

class environmentVariableResolver final : public valueResolver {
 public:
  // Every variable whose name begins with "TV_", turned back into a key.
  std::vector<std::string> allKeys() const override;
  ConfigValue getValue(std::string_view key) const override;
  Status init(const Context&) override { return {}; }
  ConfigSource source() const override { return ConfigSource::kEnvironmentVariable; }
};

// Back from a variable name to a key: "_" as ".", lower-cased, the "tv." prefix dropped.
std::string envVarNameToKey(std::string_view name);

class defaultValueResolver final : public valueResolver {
 public:
  explicit defaultValueResolver(std::map<std::string, Value> defaultValues)
      : defaultValues_(std::move(defaultValues)) {}
  std::vector<std::string> allKeys() const override;
  ConfigValue getValue(std::string_view key) const override;
  Status init(const Context&) override { return {}; }
  ConfigSource source() const override { return ConfigSource::kDefaultValue; }

 private:
  const std::map<std::string, Value> defaultValues_;
};

class configFileResolver final : public valueResolver, public FileHandler {
 public:
  configFileResolver(std::shared_ptr<std::shared_mutex> lock, std::string filepath,
                     log::LoggerPtr logger);

  // valueResolver; getValue takes no lock, allKeys the read side.
  std::vector<std::string> allKeys() const override;
  ConfigValue getValue(std::string_view key) const override;
  // Reads and parses the file; "Config file does not exists : <path>" when it is missing.
  Status init(const Context& ctx) override;
  ConfigSource source() const override { return ConfigSource::kFile; }

  // FileHandler
  bool Exists() const override { return true; }
  ConfigValue GetValue(std::string_view key) const override;
  // Holds the read side of the lock while it writes.
  Status Save(const Context& ctx) override;
  // Holds the write side of the lock.
  Status SetNodeValue(std::string_view key, const NodeValue& value) override;

  // The node that the dotted key names below the top node. The caller holds the lock.
  Result<const YamlNode*> findContentNodeByKey(std::string_view key) const;
  // The same node, made (with the mappings on the way) when the key is not there. The caller
  // holds the write side of the lock.
  Result<YamlNode*> findOrCreateContentNode(std::string_view key);

  std::shared_mutex& lock() const { return *lock_; }
  const std::string& filepath() const { return filepath_; }
  // The document node; written only under the write side of the lock.
  YamlNodePtr& rootNode() { return rootNode_; }

 private:
  const std::shared_ptr<std::shared_mutex> lock_;
  const std::string filepath_;
  const std::string keySeparator_ = ".";
  YamlNodePtr rootNode_;
  const log::LoggerPtr logger_;
};

// Stands in for the file handler when no file was loaded.
class noopFileHandler final : public FileHandler {
 public:
  bool Exists() const override { return false; }
  ConfigValue GetValue(std::string_view key) const override;
  Status Save(const Context& ctx) override;
  Status SetNodeValue(std::string_view key, const NodeValue& value) override;
};

// The comparison form of a serialised file: CR LF as LF, empty lines dropped, trailing white
// space cut from each line, every line ending in LF.
std::string trimEndOfLineWhitespace(std::string_view text);

// A scalar node's value by its resolved tag; an error (the key counts as absent) when its text
// does not read as that tag.
Result<Value> scalarNodeValue(const YamlNode& node);

}  // namespace commons::sysconfig
