#include "p2p/common/confutil/confutil.h"

#include <set>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/yaml_node.h"
#include "commons/utils/stringutil/stringutil.h"

namespace p2p::common::confutil {
namespace {

using commons::sysconfig::BindingInfo;
using commons::sysconfig::ConfigMap;
using commons::sysconfig::ConfigNode;
using commons::sysconfig::NodeKind;
using commons::sysconfig::TypeInfo;
using commons::sysconfig::Value;
using commons::sysconfig::YamlNode;

const YamlNode& Resolved(const YamlNode& n) {
  return n.kind == NodeKind::kAlias && n.alias != nullptr ? *n.alias : n;
}

bool IsNull(const YamlNode& n) { return n.kind == NodeKind::kScalar && n.tag == "!!null"; }

commons::Error WrongKind(const std::string& key, const TypeInfo& type, const YamlNode& n) {
  return commons::Errorf(commons::kinds::kInvalidArgument, "key %q: cannot read %s %q into %s", key,
                         commons::sysconfig::NodeKindName(n.kind),
                         n.kind == NodeKind::kScalar ? n.value : n.tag, type.name);
}

// Scalars of numeric and boolean fields must be written as such, not as text.
bool ScalarFits(const TypeInfo& type, const YamlNode& n) {
  const std::string& t = type.name;
  if (t.starts_with("int") || t.starts_with("uint")) return n.tag == "!!int";
  if (t.starts_with("float")) return n.tag == "!!int" || n.tag == "!!float";
  if (t == "bool") return n.tag == "!!bool";
  return true;
}

commons::Result<ConfigNode> Convert(const YamlNode& raw, const TypeInfo& type,
                                    const std::string& key);

commons::Result<ConfigMap> ConvertMapping(const YamlNode& n, const BindingInfo* record,
                                          const TypeInfo* element, const std::string& key) {
  ConfigMap out;
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const YamlNode& name = Resolved(*n.children[i]);
    const YamlNode& value = *n.children[i + 1];
    std::string child = key.empty() ? name.value : key + "." + name.value;
    // Keys match field names ignoring case, so twice means twice in any case.
    if (!seen.insert(commons::stringutil::ToLowerAscii(name.value)).second) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kInvalidArgument, "key %q given twice", child));
    }
    const TypeInfo* type = element;
    if (record != nullptr) {
      const commons::sysconfig::FieldInfo* f = record->Find(name.value);
      if (f == nullptr) {
        return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                   "key %q is not a known field", child));
      }
      type = f->type.get();
    }
    auto node = Convert(value, *type, child);
    if (!node) return commons::Unexpected(std::move(node).error());
    out.emplace(name.value, std::move(*node));
  }
  return out;
}

commons::Result<ConfigNode> Convert(const YamlNode& raw, const TypeInfo& type,
                                    const std::string& key) {
  const YamlNode& n = Resolved(raw);
  if (IsNull(n)) return ConfigNode{};
  switch (type.shape) {
    case TypeInfo::Shape::kScalar:
      if (n.kind != NodeKind::kScalar || !ScalarFits(type, n)) {
        return commons::Unexpected(WrongKind(key, type, n));
      }
      return ConfigNode{Value(n.value), nullptr};
    case TypeInfo::Shape::kList: {
      if (n.kind != NodeKind::kSequence) return commons::Unexpected(WrongKind(key, type, n));
      Value::List items;
      for (const auto& c : n.children) {
        auto item = Convert(*c, *type.element, key);
        if (!item) return commons::Unexpected(std::move(item).error());
        if (item->IsMap()) return commons::Unexpected(WrongKind(key, type, n));
        items.push_back(std::move(item->value));
      }
      return ConfigNode{Value(std::move(items)), nullptr};
    }
    case TypeInfo::Shape::kMap:
    case TypeInfo::Shape::kRecord: {
      if (n.kind != NodeKind::kMapping) return commons::Unexpected(WrongKind(key, type, n));
      auto map = ConvertMapping(n, type.record.get(), type.element.get(), key);
      if (!map) return commons::Unexpected(std::move(map).error());
      return ConfigNode{Value(), std::make_shared<ConfigMap>(std::move(*map))};
    }
  }
  return commons::Unexpected(WrongKind(key, type, n));
}

}  // namespace

commons::Result<ConfigMap> StrictYamlMap(std::string_view text, const BindingInfo& binding) {
  auto doc = commons::sysconfig::ParseYaml(text);
  if (!doc) return commons::Unexpected(std::move(doc).error());
  if ((*doc)->children.empty()) return ConfigMap{};
  const YamlNode& top = Resolved(*(*doc)->children.front());
  if (IsNull(top)) return ConfigMap{};
  if (top.kind != NodeKind::kMapping) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "the configuration is a %s, not a mapping",
                                               commons::sysconfig::NodeKindName(top.kind)));
  }
  return ConvertMapping(top, &binding, nullptr, "");
}

commons::Result<std::string> ReadConfigFile(const std::filesystem::path& file, bool& missing) {
  auto text = commons::io::ReadFile(file.string());
  missing = !text && &text.error().kind() == &commons::kinds::kNotFound;
  if (missing) return std::string();
  return text;
}

}  // namespace p2p::common::confutil
