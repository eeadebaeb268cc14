#include "p2p/common/config/confutil.h"

#include <set>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/sysenv/sysconfig/resolvers.h"
#include "commons/sysenv/sysconfig/yaml_node.h"
#include "commons/utils/stringutil/stringutil.h"

namespace p2p::common::config {
namespace {

using commons::sysconfig::BindingInfo;
using commons::sysconfig::ConfigMap;
using commons::sysconfig::ConfigNode;
using commons::sysconfig::NodeKind;
using commons::sysconfig::TypeInfo;
using commons::sysconfig::Value;
using commons::sysconfig::YamlNode;
using commons::sysconfig::YamlNodePtr;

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
      if (type.element->shape == TypeInfo::Shape::kRecord) {
        auto records = std::make_shared<std::vector<ConfigNode>>();
        for (const auto& c : n.children) {
          const YamlNode& item = Resolved(*c);
          if (item.kind != NodeKind::kMapping) {
            return commons::Unexpected(WrongKind(key, *type.element, item));
          }
          auto record = Convert(item, *type.element, key);
          if (!record) return commons::Unexpected(std::move(record).error());
          records->push_back(std::move(*record));
        }
        return ConfigNode{Value(), nullptr, std::move(records)};
      }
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

// Lenient: every key kept, the first of a repeated key winning (as the configuration loader
// reads a file), scalars typed by their tags.
ConfigNode PlainNode(const YamlNode& raw) {
  const YamlNode& n = Resolved(raw);
  switch (n.kind) {
    case NodeKind::kMapping: {
      auto map = std::make_shared<ConfigMap>();
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        const std::string& name = Resolved(*n.children[i]).value;
        if (map->count(name) == 0) (*map)[name] = PlainNode(*n.children[i + 1]);
      }
      return ConfigNode{Value(), std::move(map)};
    }
    case NodeKind::kSequence: {
      auto items = std::make_shared<std::vector<ConfigNode>>();
      bool scalars = true;
      for (const auto& c : n.children) {
        items->push_back(PlainNode(*c));
        scalars = scalars && !items->back().IsMap() && !items->back().IsList();
      }
      if (!scalars) return ConfigNode{Value(), nullptr, std::move(items)};
      Value::List values;
      for (ConfigNode& item : *items) values.push_back(std::move(item.value));
      return ConfigNode{Value(std::move(values)), nullptr};
    }
    case NodeKind::kScalar: {
      auto v = commons::sysconfig::scalarNodeValue(n);
      return ConfigNode{v ? std::move(*v) : Value(n.value), nullptr};
    }
    default:
      return ConfigNode{};
  }
}

YamlNodePtr NewNode(NodeKind kind, std::string tag, std::string value = {}) {
  auto node = std::make_shared<YamlNode>();
  node->kind = kind;
  node->tag = std::move(tag);
  node->value = std::move(value);
  return node;
}

YamlNodePtr ScalarNode(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      return NewNode(NodeKind::kScalar, "!!null", "null");
    case Value::Kind::kString:
      return NewNode(NodeKind::kScalar, "!!str", *v.AsString());
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      return NewNode(NodeKind::kScalar, "!!int", v.ToString());
    case Value::Kind::kBool:
      return NewNode(NodeKind::kScalar, "!!bool", *v.AsBool() ? "true" : "false");
    case Value::Kind::kDouble: {
      // A whole number prints without a point and reads back as an integer, which a float field
      // takes as well.
      std::string text = v.ToString();
      std::string tag(commons::sysconfig::ResolvePlainTag(text));
      return NewNode(NodeKind::kScalar, tag == "!!int" ? tag : "!!float", text);
    }
    case Value::Kind::kList: {
      auto seq = NewNode(NodeKind::kSequence, "!!seq");
      for (const Value& e : *v.AsList()) seq->children.push_back(ScalarNode(e));
      seq->flow = seq->children.empty();
      return seq;
    }
  }
  return NewNode(NodeKind::kScalar, "!!null", "null");
}

YamlNodePtr EncodeMap(const ConfigMap& map, const BindingInfo* record);

YamlNodePtr EncodeNode(const ConfigNode& node, const TypeInfo* type) {
  const BindingInfo* record = type != nullptr ? type->record.get() : nullptr;
  const TypeInfo* element = type != nullptr ? type->element.get() : nullptr;
  if (node.IsMap()) return EncodeMap(*node.map, record);
  if (node.IsList()) {
    auto seq = NewNode(NodeKind::kSequence, "!!seq");
    for (const ConfigNode& item : *node.items) seq->children.push_back(EncodeNode(item, element));
    seq->flow = seq->children.empty();
    return seq;
  }
  return ScalarNode(node.value);
}

// A record's fields in its table's order; a plain map's entries sorted by key.
YamlNodePtr EncodeMap(const ConfigMap& map, const BindingInfo* record) {
  auto out = NewNode(NodeKind::kMapping, "!!map");
  auto add = [&](const std::string& name, const ConfigNode& node, const TypeInfo* type) {
    out->children.push_back(NewNode(NodeKind::kScalar, "!!str", name));
    out->children.push_back(EncodeNode(node, type));
  };
  if (record != nullptr) {
    for (const commons::sysconfig::FieldInfo& f : record->Fields()) {
      auto it = map.find(f.name);
      if (it != map.end()) add(f.name, it->second, f.type.get());
    }
  } else {
    for (const auto& [name, node] : map) add(name, node, nullptr);
  }
  out->flow = out->children.empty();
  return out;
}

// The document's top mapping converted by `convert`; an empty document is an empty map.
template <class Convert>
commons::Result<ConfigMap> FromTopMapping(std::string_view text, Convert convert) {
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
  return convert(top);
}

}  // namespace

commons::Result<ConfigMap> PlainYamlMap(std::string_view text) {
  return FromTopMapping(text, [](const YamlNode& top) -> commons::Result<ConfigMap> {
    return *PlainNode(top).map;
  });
}

commons::Result<std::string> EncodeYaml(const ConfigMap& map, const BindingInfo& binding) {
  auto doc = NewNode(NodeKind::kDocument, "");
  doc->children.push_back(EncodeMap(map, &binding));
  return commons::sysconfig::EmitYaml(*doc);
}

commons::Result<ConfigMap> StrictYamlMap(std::string_view text, const BindingInfo& binding) {
  return FromTopMapping(text, [&binding](const YamlNode& top) {
    return ConvertMapping(top, &binding, nullptr, "");
  });
}

commons::Result<std::string> ReadConfigFile(const std::filesystem::path& file, bool& missing) {
  auto text = commons::io::ReadFile(file.string());
  missing = !text && &text.error().kind() == &commons::kinds::kNotFound;
  if (missing) return std::string();
  return text;
}

}  // namespace p2p::common::config
