#include "commons/sysenv/sysconfig/resolvers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/number_text.h"
#include "commons/utils/stringutil/stringutil.h"

extern char** environ;

namespace commons::sysconfig {

std::vector<std::string> SplitKey(std::string_view key, std::string_view sep) {
  return stringutil::Split(key, sep);
}

std::string JoinParts(const std::vector<std::string>& parts, size_t count, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

Result<YamlNode*> FindEntryValue(const YamlNode& mapping, const std::vector<std::string>& parts,
                                 size_t p, std::string_view sep) {
  for (size_t i = 0; i < mapping.children.size(); i += 2) {
    const YamlNode& name = *mapping.children[i];
    if (name.kind != NodeKind::kScalar) {
      return Unexpected(
          NewUnexpectedNodeKindError(JoinParts(parts, p + 1, sep), NodeKind::kScalar, name.kind));
    }
    if (name.value != parts[p]) continue;
    if (i + 1 >= mapping.children.size()) {
      return Unexpected(NewKeyFoundButNoContentNodeError(JoinParts(parts, p + 1, sep)));
    }
    return mapping.children[i + 1].get();
  }
  return nullptr;
}

namespace {

void collectKeys(const YamlNode& node, const std::string& prefix, std::string_view sep,
                 log::Logger& logger, std::vector<std::string>& keys, std::set<std::string>& seen) {
  switch (node.kind) {
    case NodeKind::kMapping:
      for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
        const std::string& name = node.children[i]->value;
        std::string key = prefix.empty() ? name : prefix + std::string(sep) + name;
        collectKeys(*node.children[i + 1], key, sep, logger, keys, seen);
      }
      break;
    case NodeKind::kScalar:
    case NodeKind::kSequence:
      if (seen.insert(prefix).second) keys.push_back(prefix);
      break;
    default:
      logger.Warningfc(Context::Background(),
                       "Unexpected node kind in config file while collecting config keys: %s, "
                       "ignoring.",
                       NodeKindName(node.kind));
      break;
  }
}

Result<Value> sequenceNodeAsValueSlice(const YamlNode& node, std::string_view key) {
  Value::List list;
  list.reserve(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    const YamlNode& item = *node.children[i];
    std::string element_key = Sprintf("%s[%d]", key, i);
    if (item.kind != NodeKind::kScalar) {
      return Unexpected(NewUnexpectedNodeKindError(element_key, NodeKind::kScalar, item.kind));
    }
    auto v = scalarNodeValue(item);
    if (!v) return Unexpected(v.error());
    list.push_back(std::move(*v));
  }
  return Value(std::move(list));
}

Error ScalarParseError(std::string_view tag, internal::ParseFailure f) {
  return Error(kinds::kInvalidArgument,
               Sprintf("cannot parse %s value: %s", tag, internal::ParseFailureText(f)));
}

}  // namespace

Error NewUnexpectedNodeKindError(std::string_view key, NodeKind expected, NodeKind actual) {
  return Error(unexpectedNodeKindError,
               Sprintf("unexpected node kind at key '%s'. expected '%v' but found '%v'", key,
                       NodeKindName(expected), NodeKindName(actual)));
}

Error NewKeyFoundButNoContentNodeError(std::string_view key) {
  return Error(keyFoundButNoContentNodeError,
               Sprintf("key '%s' found but has no matching content node", key));
}

Result<Value> scalarNodeValue(const YamlNode& node) {
  const std::string& tag = node.tag;
  if (tag == "!!int") {
    int64_t v = 0;
    if (auto f = internal::ParseDecimalInt(node.value, v); f != internal::ParseFailure::kNone) {
      return Unexpected(ScalarParseError(tag, f));
    }
    return Value(v);
  }
  if (tag == "!!float") {
    double v = 0;
    if (auto f = internal::ParseFloat(node.value, v); f != internal::ParseFailure::kNone) {
      return Unexpected(ScalarParseError(tag, f));
    }
    return Value(v);
  }
  if (tag == "!!bool") {
    auto v = internal::ParseBoolWord(node.value);
    if (!v) return Unexpected(ScalarParseError(tag, internal::ParseFailure::kSyntax));
    return Value(*v);
  }
  if (tag == "!!null") return Value();
  return Value(node.value);
}

// --- environment ---

std::string envVarNameToKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    c = c == '_' ? '.' : stringutil::ToLowerAscii(c);
  }
  return key.size() >= 3 ? key.substr(3) : std::string();
}

std::vector<std::string> environmentVariableResolver::allKeys() const {
  std::vector<std::string> keys;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("TV_")) continue;
    keys.push_back(envVarNameToKey(entry.substr(0, entry.find('='))));
  }
  return keys;
}

ConfigValue environmentVariableResolver::getValue(std::string_view key) const {
  std::string name = KeyToEnvVarName(key);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return ConfigValue{};
  return ConfigValue{Value(v), ConfigSource::kEnvironmentVariable, name};
}

// --- defaults ---

std::vector<std::string> defaultValueResolver::allKeys() const {
  std::vector<std::string> keys;
  keys.reserve(defaultValues_.size());
  for (const auto& [key, value] : defaultValues_) keys.push_back(key);
  return keys;
}

ConfigValue defaultValueResolver::getValue(std::string_view key) const {
  auto it = defaultValues_.find(std::string(key));
  if (it == defaultValues_.end()) return ConfigValue{};
  return ConfigValue{it->second, ConfigSource::kDefaultValue, std::string(key)};
}

// --- file ---

configFileResolver::configFileResolver(std::shared_ptr<std::shared_mutex> lock,
                                       std::string filepath, log::LoggerPtr logger)
    : lock_(std::move(lock)), filepath_(std::move(filepath)), logger_(std::move(logger)) {}

Status configFileResolver::init(const Context& ctx) {
  struct stat st;
  if (::stat(filepath_.c_str(), &st) != 0 && errno == ENOENT) {
    return Unexpected(
        Error(kinds::kNotFound, Sprintf("Config file does not exists : %s", filepath_)));
  }
  logger_->Debugfc(ctx, "Resolved system configuration file path: %s", filepath_);
  auto content = io::ReadFile(filepath_);
  if (!content) return Unexpected(content.error());
  auto root = ParseYaml(*content);
  if (!root) return Unexpected(root.error());
  if ((*root)->children.empty()) {
    auto empty = std::make_shared<YamlNode>();
    empty->kind = NodeKind::kMapping;
    (*root)->children.push_back(std::move(empty));
  }
  std::unique_lock guard(*lock_);
  rootNode_ = std::move(*root);
  return {};
}

Result<const YamlNode*> configFileResolver::findContentNodeByKey(std::string_view key) const {
  if (!rootNode_ || rootNode_->children.empty()) {
    return Unexpected(Error(kinds::kNotFound, "empty file - no content found"));
  }
  std::vector<std::string> parts = SplitKey(key, keySeparator_);
  const YamlNode* node = rootNode_->children[0].get();
  for (size_t p = 0; p < parts.size(); ++p) {
    auto found = FindEntryValue(*node, parts, p, keySeparator_);
    if (!found) return Unexpected(found.error());
    const YamlNode* next = *found;
    if (next == nullptr) {
      return Unexpected(NewConfigKeyNotFoundError(JoinParts(parts, p + 1, keySeparator_)));
    }
    node = next;
  }
  return node;
}

ConfigValue configFileResolver::getValue(std::string_view key) const {
  auto found = findContentNodeByKey(key);
  if (!found) return ConfigValue{Value(), ConfigSource::kNone, found.error().message()};
  const YamlNode& node = **found;
  Result<Value> value = Value();
  switch (node.kind) {
    case NodeKind::kSequence:
      value = sequenceNodeAsValueSlice(node, key);
      break;
    case NodeKind::kScalar:
      value = scalarNodeValue(node);
      break;
    default:
      return ConfigValue{
          Value(), ConfigSource::kNone,
          Sprintf("key '%s' resolved as unexpected node kind: %s", key, NodeKindName(node.kind))};
  }
  if (!value) return ConfigValue{Value(), ConfigSource::kNone, value.error().message()};
  return ConfigValue{std::move(*value), ConfigSource::kFile, std::string(key)};
}

std::vector<std::string> configFileResolver::allKeys() const {
  std::shared_lock guard(*lock_);
  std::vector<std::string> keys;
  if (!rootNode_ || rootNode_->children.empty()) return keys;
  std::set<std::string> seen;
  collectKeys(*rootNode_->children[0], "", keySeparator_, *logger_, keys, seen);
  return keys;
}

ConfigValue configFileResolver::GetValue(std::string_view key) const {
  std::shared_lock guard(*lock_);
  return getValue(key);
}

// --- no file ---

ConfigValue noopFileHandler::GetValue(std::string_view) const {
  return ConfigValue{Value(), ConfigSource::kNone, "file does not exist"};
}

Status noopFileHandler::Save(const Context&) {
  return Unexpected(Error(kinds::kFailedPrecondition, "file does not exist"));
}

Status noopFileHandler::SetNodeValue(std::string_view, const NodeValue&) {
  return Unexpected(Error(kinds::kFailedPrecondition, "file does not exist"));
}

}  // namespace commons::sysconfig
