// What FileHandler::SetValue can write into the configuration file's tree, made from the
// caller's value at compile time: nothing (nullptr, std::nullopt, an empty optional, a null
// C string, a nil Value), a truth value, an integer of 8 to 64 bits, a float or double, text, or a
// list or array of those. Any other type (a duration, a record, plain char) is kept as kUnsupported
// with its type name and printed value, so that SetValue refuses it at run time with the same error
// as any other refusal.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "commons/base/format.h"
#include "commons/sysenv/sysconfig/value.h"

namespace commons::sysconfig {

struct NodeValue {
  enum class Kind { kNil, kBool, kInt, kFloat, kText, kList, kUnsupported };
  Kind kind = Kind::kNil;
  // A scalar's text form (Value::ToString's form); an unsupported value's printed text.
  std::string text;
  // An unsupported value's type name.
  std::string type_name;
  // A list's elements.
  std::vector<NodeValue> elements;

  // The value's text form: <nil> for nothing, [a b] for a list.
  std::string ToString() const;
};

NodeValue NodeValueFromValue(const Value& value);

namespace internal {

// The shortest text that reads back to the same float, in Value::ToString's notation.
std::string FloatText(float v);
std::string DemangledName(const std::type_info& type);

template <class T>
struct IsListType : std::false_type {};
template <class E, class A>
struct IsListType<std::vector<E, A>> : std::true_type {};
template <class E, size_t N>
struct IsListType<std::array<E, N>> : std::true_type {};
template <class E, size_t N>
struct IsListType<E[N]> : std::bool_constant<!std::is_same_v<std::remove_cv_t<E>, char>> {};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};

}  // namespace internal

template <class T>
NodeValue ToNodeValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  using Kind = NodeValue::Kind;
  if constexpr (std::is_same_v<U, Value>) {
    return NodeValueFromValue(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return NodeValue{};
  } else if constexpr (std::is_same_v<U, bool>) {
    return NodeValue{Kind::kBool, v ? "true" : "false", {}, {}};
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, char> && sizeof(U) <= 8) {
    return NodeValue{Kind::kInt, std::to_string(v), {}, {}};
  } else if constexpr (std::is_same_v<U, float>) {
    return NodeValue{Kind::kFloat, internal::FloatText(v), {}, {}};
  } else if constexpr (std::is_same_v<U, double>) {
    return NodeValue{Kind::kFloat, Value(v).ToString(), {}, {}};
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v != nullptr ? NodeValue{Kind::kText, std::string(v), {}, {}} : NodeValue{};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return NodeValue{Kind::kText, std::string(std::string_view(v)), {}, {}};
  } else if constexpr (internal::IsOptional<U>::value) {
    return v ? ToNodeValue(*v) : NodeValue{};
  } else if constexpr (internal::IsListType<U>::value) {
    NodeValue list{Kind::kList, {}, {}, {}};
    for (const auto& element : v) list.elements.push_back(ToNodeValue(element));
    return list;
  } else {
    std::string printed = "?";
    if constexpr (std::is_constructible_v<FormatArg, const U&>) printed = Sprintf("%v", v);
    return NodeValue{
        Kind::kUnsupported, std::move(printed), internal::DemangledName(typeid(U)), {}};
  }
}

}  // namespace commons::sysconfig
