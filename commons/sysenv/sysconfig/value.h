// A configuration value as the resolvers hand it out: nothing (a YAML null or "no value"), text,
// a signed or unsigned integer, a 64-bit floating-point number, a truth value, or a list of such
// values. Values are immutable once built and safe to share between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace commons::sysconfig {

class Value {
 public:
  using List = std::vector<Value>;
  enum class Kind { kNil, kString, kInt, kUint, kDouble, kBool, kList };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(bool v) : v_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<uint64_t>(v)) {}
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(List v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNil() const { return kind() == Kind::kNil; }

  // Null unless the value is of that kind.
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }

  // The value's text form, which "%v" prints: text unchanged, integers in decimal, floating-point
  // numbers in their shortest form (1e+06 from an exponent of 6 on, or below -4), true or false,
  // <nil> for nothing, and a list as [a b c].
  std::string ToString() const;

  // A name for the value's type in conversion errors ("string", "int64", "[]interface {}").
  std::string_view TypeName() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // The alternatives' order is Kind's order.
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, List> v_;
};

}  // namespace commons::sysconfig
