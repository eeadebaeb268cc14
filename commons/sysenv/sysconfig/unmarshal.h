// Declarative field bindings: how a configuration record is filled from the nested map of
// resolved keys (Holder::Unmarshal).
//
// A record declares its fields once, in a table beside the record, naming each field's key and
// member. Sub-records are bound with Nested and their own table:
//
//   struct Limits { int64_t max_peers = 10; commons::Duration timeout{}; };
//   struct PeerConfig {
//     bool enabled = false;
//     uint16_t port = 8088;
//     std::vector<std::string> groups;
//     std::map<std::string, std::string> labels;
//     Limits limits;
//   };
//
//   const Binding<Limits>& LimitsBinding() {
//     static const Binding<Limits> b{Field("maxPeers", &Limits::max_peers),
//                                    Field("timeout", &Limits::timeout)};
//     return b;
//   }
//   const Binding<PeerConfig>& PeerConfigBinding() {
//     static const Binding<PeerConfig> b{
//         Field("enabled", &PeerConfig::enabled), Field("port", &PeerConfig::port),
//         Field("groups", &PeerConfig::groups), Field("labels", &PeerConfig::labels),
//         Nested("limits", &PeerConfig::limits, LimitsBinding())};
//     return b;
//   }
//
//   PeerConfig cfg;  // defaults set by the record stay where no key is given
//   if (auto s = holder->Unmarshal(&cfg, PeerConfigBinding()); !s) ...
//
// Field types: signed and unsigned integers, bool, std::string, double, commons::Duration,
// std::vector of these, std::map<std::string, T> of these, records through Nested and lists of
// records through NestedList. Other types are refused at compile time. A list of records is
// filled only from a list node that holds maps (ConfigNode::items, as a YAML reading gives it);
// the holder never resolves one, so Holder::Unmarshal leaves such a field as it was.
//
// Decoding rules:
// - Keys match field names ignoring case; unknown keys are ignored; a field without a key keeps
//   what the record held. A present list replaces the field's list; a present map adds its
//   entries to the field's map; a sub-record is filled in place by the same rules.
// - Weak typing: text fills an integer field when it is an integer literal (decimal, 0x, 0o, 0b,
//   a leading 0 meaning octal; empty text fails) and a double field when it is a number; text
//   fills a bool field by 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False, empty text
//   giving false; a number or bool fills a text field as its decimal form (bool as 1 or 0);
//   numbers and bools convert into each other (nonzero is true, true is 1); a single value fills
//   a list field as a list of one; a list's elements follow the element type's rules.
// - Text fills a Duration field as duration text ("1m30s"); a number is nanoseconds.
// - Text fills a list field by splitting at every "," (empty text gives an empty list).
// - Errors are gathered over the whole record; each names the dotted key and the target type
//   and never quotes the value (values may be decrypted secrets). Integers out of the field's
//   range fail instead of wrapping.
//
// The same table describes the record for other uses: Fields() lists each field's name, shape
// (scalar, list, map, record) and type, with the sub-record's binding, so a strict check of a
// YAML tree (unknown keys, wrong kinds) can walk it; Encode turns a record back into the nested
// map, every field present, which a writer lays out in the table's order.
//
// Bindings are immutable after construction and may be used from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/sysenv/sysconfig/value.h"

namespace commons::sysconfig {

// The nested map that Unmarshal decodes: each entry a value or a further map.
struct ConfigNode;
using ConfigMap = std::map<std::string, ConfigNode>;

struct ConfigNode {
  Value value;                     // a leaf, when map and items are null
  std::shared_ptr<ConfigMap> map;  // a nested map
  // A list whose items may be maps (a list of records); scalar lists are values.
  std::shared_ptr<const std::vector<ConfigNode>> items = nullptr;

  bool IsMap() const { return map != nullptr; }
  bool IsList() const { return items != nullptr; }
  bool IsNull() const { return !IsMap() && !IsList() && value.IsNil(); }
};

class BindingInfo;

// What a field expects, for decoding errors and for checks of a YAML tree.
struct TypeInfo {
  enum class Shape { kScalar, kList, kMap, kRecord };
  Shape shape = Shape::kScalar;
  std::string name;                           // "int32", "[]string", "map[string]bool", "struct"
  std::shared_ptr<const TypeInfo> element;    // a list's or map's element type
  std::shared_ptr<const BindingInfo> record;  // a record's binding
};
using TypeInfoPtr = std::shared_ptr<const TypeInfo>;

struct FieldInfo {
  std::string name;
  TypeInfoPtr type;
};

class BindingInfo {
 public:
  virtual ~BindingInfo() = default;
  virtual const std::vector<FieldInfo>& Fields() const = 0;
  // The field whose name matches ignoring case, or null.
  const FieldInfo* Find(std::string_view name) const;
};

// Decoding failures gathered over a whole record.
class DecodeErrors {
 public:
  void Add(std::string message) { messages_.push_back(std::move(message)); }
  bool empty() const { return messages_.empty(); }
  // "N error(s) decoding:" followed by one "* message" line per failure.
  Status ToStatus() const;

 private:
  std::vector<std::string> messages_;
};

namespace internal {

std::string JoinKey(const std::string& path, std::string_view name);
// The entry for `name`: the exact name first, then ignoring case.
const ConfigNode* FindEntry(const ConfigMap& map, std::string_view name);

// Each returns false (after adding an error) when `in` does not convert.
bool DecodeSigned(const ConfigNode& in, int bits, std::string_view type, const std::string& path,
                  int64_t& out, DecodeErrors& errs);
bool DecodeUnsigned(const ConfigNode& in, int bits, std::string_view type, const std::string& path,
                    uint64_t& out, DecodeErrors& errs);
bool DecodeBool(const ConfigNode& in, const std::string& path, bool& out, DecodeErrors& errs);
bool DecodeDouble(const ConfigNode& in, const std::string& path, double& out, DecodeErrors& errs);
bool DecodeString(const ConfigNode& in, const std::string& path, std::string& out,
                  DecodeErrors& errs);
bool DecodeDuration(const ConfigNode& in, const std::string& path, Duration& out,
                    DecodeErrors& errs);
// The elements a list field receives: a list's items, a text split at ",", or the single value.
void ListElements(const ConfigNode& in, std::vector<ConfigNode>& out);
// The maps a map field or a record receives: the map itself, or each map of a list of maps.
bool MapInputs(const ConfigNode& in, const std::string& path, std::vector<const ConfigMap*>& out,
               DecodeErrors& errs);

TypeInfoPtr ScalarType(std::string name);
TypeInfoPtr ListType(TypeInfoPtr element);
TypeInfoPtr MapType(TypeInfoPtr element);

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class F>
constexpr std::string_view IntTypeName() {
  constexpr bool s = std::is_signed_v<F>;
  switch (sizeof(F)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

}  // namespace internal

// How one field type decodes; specialised per supported type.
template <class F, class = void>
struct FieldCodec {
  static_assert(internal::kAlwaysFalse<F>,
                "unsupported configuration field type (bind sub-records with Nested)");
};

template <class F>
struct FieldCodec<F, std::enable_if_t<std::is_integral_v<F> && !std::is_same_v<F, bool> &&
                                      !std::is_same_v<F, char>>> {
  static TypeInfoPtr Info() {
    return internal::ScalarType(std::string(internal::IntTypeName<F>()));
  }
  static ConfigNode Encode(const F& v) { return ConfigNode{Value(v), nullptr}; }
  static void Decode(const ConfigNode& in, F& out, const std::string& path, DecodeErrors& errs) {
    constexpr int bits = static_cast<int>(sizeof(F) * 8);
    if constexpr (std::is_signed_v<F>) {
      int64_t v = 0;
      if (internal::DecodeSigned(in, bits, internal::IntTypeName<F>(), path, v, errs)) {
        out = static_cast<F>(v);
      }
    } else {
      uint64_t v = 0;
      if (internal::DecodeUnsigned(in, bits, internal::IntTypeName<F>(), path, v, errs)) {
        out = static_cast<F>(v);
      }
    }
  }
};

template <>
struct FieldCodec<bool> {
  static TypeInfoPtr Info() { return internal::ScalarType("bool"); }
  static ConfigNode Encode(bool v) { return ConfigNode{Value(v), nullptr}; }
  static void Decode(const ConfigNode& in, bool& out, const std::string& path, DecodeErrors& errs) {
    internal::DecodeBool(in, path, out, errs);
  }
};

template <>
struct FieldCodec<double> {
  static TypeInfoPtr Info() { return internal::ScalarType("float64"); }
  static ConfigNode Encode(double v) { return ConfigNode{Value(v), nullptr}; }
  static void Decode(const ConfigNode& in, double& out, const std::string& path,
                     DecodeErrors& errs) {
    internal::DecodeDouble(in, path, out, errs);
  }
};

template <>
struct FieldCodec<std::string> {
  static TypeInfoPtr Info() { return internal::ScalarType("string"); }
  static ConfigNode Encode(const std::string& v) { return ConfigNode{Value(v), nullptr}; }
  static void Decode(const ConfigNode& in, std::string& out, const std::string& path,
                     DecodeErrors& errs) {
    internal::DecodeString(in, path, out, errs);
  }
};

template <>
struct FieldCodec<Duration> {
  static TypeInfoPtr Info() { return internal::ScalarType("duration"); }
  static ConfigNode Encode(Duration v) { return ConfigNode{Value(FormatDuration(v)), nullptr}; }
  static void Decode(const ConfigNode& in, Duration& out, const std::string& path,
                     DecodeErrors& errs) {
    internal::DecodeDuration(in, path, out, errs);
  }
};

// A null leaf leaves the target as it was.
template <class F>
void DecodeField(const ConfigNode& in, F& out, const std::string& path, DecodeErrors& errs) {
  if (in.IsNull()) return;
  FieldCodec<F>::Decode(in, out, path, errs);
}

template <class E>
struct FieldCodec<std::vector<E>> {
  static TypeInfoPtr Info() { return internal::ListType(FieldCodec<E>::Info()); }
  static ConfigNode Encode(const std::vector<E>& v) {
    Value::List items;
    for (const E& e : v) items.push_back(FieldCodec<E>::Encode(e).value);
    return ConfigNode{Value(std::move(items)), nullptr};
  }
  static void Decode(const ConfigNode& in, std::vector<E>& out, const std::string& path,
                     DecodeErrors& errs) {
    std::vector<ConfigNode> elements;
    internal::ListElements(in, elements);
    std::vector<E> result(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      DecodeField(elements[i], result[i], path + "[" + std::to_string(i) + "]", errs);
    }
    out = std::move(result);
  }
};

template <class E>
struct FieldCodec<std::map<std::string, E>> {
  static TypeInfoPtr Info() { return internal::MapType(FieldCodec<E>::Info()); }
  static ConfigNode Encode(const std::map<std::string, E>& v) {
    auto map = std::make_shared<ConfigMap>();
    for (const auto& [key, e] : v) (*map)[key] = FieldCodec<E>::Encode(e);
    return ConfigNode{Value(), std::move(map)};
  }
  static void Decode(const ConfigNode& in, std::map<std::string, E>& out, const std::string& path,
                     DecodeErrors& errs) {
    std::vector<const ConfigMap*> maps;
    if (!internal::MapInputs(in, path, maps, errs)) return;
    for (const ConfigMap* m : maps) {
      for (const auto& [key, node] : *m) {
        E element{};
        DecodeField(node, element, path + "[" + key + "]", errs);
        out[key] = std::move(element);
      }
    }
  }
};

// One entry of a binding table; made by Field or Nested.
template <class T>
struct FieldBinding {
  std::string name;
  TypeInfoPtr type;
  std::function<void(const ConfigNode& in, T& record, const std::string& path, DecodeErrors& errs)>
      decode;
  std::function<ConfigNode(const T& record)> encode;
};

template <class T>
class Binding final : public BindingInfo {
 public:
  Binding(std::initializer_list<FieldBinding<T>> fields)
      : fields_(std::make_shared<const std::vector<FieldBinding<T>>>(fields)),
        infos_(MakeInfos(*fields_)) {}

  const std::vector<FieldInfo>& Fields() const override { return *infos_; }

  // Fills `record` from `in` (a map), adding failures to `errs`; `path` is the record's key.
  void DecodeInto(const ConfigNode& in, T& record, const std::string& path,
                  DecodeErrors& errs) const {
    std::vector<const ConfigMap*> maps;
    if (!internal::MapInputs(in, path, maps, errs)) return;
    for (const ConfigMap* m : maps) DecodeMap(*m, record, path, errs);
  }

  // The record as the nested map Decode reads back: every field under its table name.
  ConfigMap Encode(const T& record) const {
    ConfigMap out;
    for (const FieldBinding<T>& f : *fields_) out[f.name] = f.encode(record);
    return out;
  }

  // Fills the record from a nested map; the failures of all fields in one error.
  Status Decode(const ConfigMap& in, T* record) const {
    if (record == nullptr) {
      return Unexpected(Error(kinds::kInvalidArgument, "unmarshal target must not be null"));
    }
    DecodeErrors errs;
    DecodeMap(in, *record, "", errs);
    return errs.ToStatus();
  }

 private:
  void DecodeMap(const ConfigMap& in, T& record, const std::string& path,
                 DecodeErrors& errs) const {
    for (const FieldBinding<T>& f : *fields_) {
      const ConfigNode* node = internal::FindEntry(in, f.name);
      if (node == nullptr) continue;
      if (node->IsNull()) continue;
      f.decode(*node, record, internal::JoinKey(path, f.name), errs);
    }
  }

  static std::shared_ptr<const std::vector<FieldInfo>> MakeInfos(
      const std::vector<FieldBinding<T>>& fields) {
    auto infos = std::make_shared<std::vector<FieldInfo>>();
    for (const FieldBinding<T>& f : fields) infos->push_back(FieldInfo{f.name, f.type});
    return infos;
  }

  std::shared_ptr<const std::vector<FieldBinding<T>>> fields_;
  std::shared_ptr<const std::vector<FieldInfo>> infos_;
};

// A field of a supported type under the key `name`.
template <class T, class F>
FieldBinding<T> Field(std::string name, F T::*member) {
  return FieldBinding<T>{
      std::move(name), FieldCodec<F>::Info(),
      [member](const ConfigNode& in, T& record, const std::string& path, DecodeErrors& errs) {
        FieldCodec<F>::Decode(in, record.*member, path, errs);
      },
      [member](const T& record) { return FieldCodec<F>::Encode(record.*member); }};
}

// A sub-record under the key `name`, decoded by its own binding (copied; bindings are cheap).
template <class T, class S>
FieldBinding<T> Nested(std::string name, S T::*member, const Binding<S>& sub) {
  auto binding = std::make_shared<const Binding<S>>(sub);
  auto type = std::make_shared<TypeInfo>();
  type->shape = TypeInfo::Shape::kRecord;
  type->name = "struct";
  type->record = binding;
  return FieldBinding<T>{std::move(name), std::move(type),
                         [member, binding](const ConfigNode& in, T& record, const std::string& path,
                                           DecodeErrors& errs) {
                           binding->DecodeInto(in, record.*member, path, errs);
                         },
                         [member, binding](const T& record) {
                           return ConfigNode{Value(),
                                             std::make_shared<ConfigMap>(
                                                 binding->Encode(record.*member))};
                         }};
}

// A list of sub-records under the key `name`, each decoded by `sub`. Every item must be a map; a
// present list replaces the field's list.
template <class T, class S>
FieldBinding<T> NestedList(std::string name, std::vector<S> T::*member, const Binding<S>& sub) {
  auto binding = std::make_shared<const Binding<S>>(sub);
  auto element = std::make_shared<TypeInfo>();
  element->shape = TypeInfo::Shape::kRecord;
  element->name = "struct";
  element->record = binding;
  return FieldBinding<T>{
      std::move(name), internal::ListType(std::move(element)),
      [member, binding](const ConfigNode& in, T& record, const std::string& path,
                        DecodeErrors& errs) {
        std::vector<ConfigNode> elements;
        internal::ListElements(in, elements);
        std::vector<S> result(elements.size());
        for (size_t i = 0; i < elements.size(); ++i) {
          binding->DecodeInto(elements[i], result[i], path + "[" + std::to_string(i) + "]", errs);
        }
        (record.*member) = std::move(result);
      },
      [member, binding](const T& record) {
        auto items = std::make_shared<std::vector<ConfigNode>>();
        for (const S& s : record.*member) {
          items->push_back(ConfigNode{Value(), std::make_shared<ConfigMap>(binding->Encode(s))});
        }
        return ConfigNode{Value(), nullptr, std::move(items)};
      }};
}

}  // namespace commons::sysconfig
