// printf-style formatting with the verbs the system's message texts use, printed byte for byte:
//   %v  a value's plain text (lists as [a b c], nothing as <nil>, errors as their text,
//       durations as duration text, floats in shortest form with 1e+06 beyond six digits)
//   %+v the same plus an error's detail
//   %s  text; %d integers; %q quoted text; %x/%X hex; %f %e %g floats; %t booleans; %c characters
//   %w  an error's text; Errorf keeps the first %w argument as the new error's cause
//   %%  a percent sign
// Flags '-', '+', '#', ' ', '0', a width and a precision are honoured; width and precision of
// texts count characters. A missing, surplus or mismatched argument prints a visible marker
// ("%!d(MISSING)", "%!d(string=x)", "%!(EXTRA int=1)") instead of failing.
//
// Arguments are captured by reference as FormatArg, so formatting allocates only the result.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/base/error.h"

namespace commons {

struct FormatSpec {
  char verb = 'v';
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

class FormatArg;

template <class T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};

// One argument of a formatting call: a small view of the value, valid during the call only.
class FormatArg {
 public:
  enum class Type {
    kNone,
    kBool,
    kInt,
    kUint,
    kDouble,
    kChar,
    kString,
    kError,
    kDuration,
    kCustom
  };
  // Appends a composite value (a list, a record) as the verb asks.
  using CustomFn = void (*)(const void* value, const FormatSpec& spec, std::string& out);

  FormatArg(std::nullptr_t) : type_(Type::kNone) {}
  FormatArg(std::nullopt_t) : type_(Type::kNone) {}
  FormatArg(bool v) : type_(Type::kBool) { u_.i = v; }
  FormatArg(char v) : type_(Type::kChar) { u_.i = v; }
  template <std::signed_integral T>
  FormatArg(T v) : type_(Type::kInt) {
    u_.i = v;
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : type_(Type::kUint) { u_.u = v; }
  template <std::floating_point T>
  FormatArg(T v) : type_(Type::kDouble) {
    u_.d = static_cast<double>(v);
  }
  template <class T>
  requires std::is_enum_v<T> FormatArg(T v)
      : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
  FormatArg(std::string_view v) : type_(Type::kString) { u_.s = {v.data(), v.size()}; }
  FormatArg(const std::string& v) : FormatArg(std::string_view(v)) {}
  FormatArg(const char* v) : type_(v ? Type::kString : Type::kNone) {
    if (v) {
      std::string_view s(v);
      u_.s = {s.data(), s.size()};
    }
  }
  FormatArg(char* v) : FormatArg(static_cast<const char*>(v)) {}
  FormatArg(const Error& e) : type_(Type::kError) { u_.p = &e; }
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d) : type_(Type::kDuration) {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  template <class T>
  FormatArg(const std::optional<T>& v) : FormatArg(v ? FormatArg(*v) : FormatArg(nullptr)) {}
  template <class T>
  FormatArg(const std::vector<T>& v) : type_(Type::kCustom) {
    u_.c = {&v, &AppendList<std::vector<T>>};
  }
  template <HasToString T>
  FormatArg(const T& v) : type_(Type::kCustom) {
    u_.c = {&v, &AppendToString<T>};
  }

  Type type() const { return type_; }
  // Appends the value as `spec` asks (width and precision are the caller's).
  void Append(const FormatSpec& spec, std::string& out) const;
  // The type name shown in the markers of a verb that does not fit its value, such as
  // "%!d(string=x)".
  std::string_view TypeName() const;
  const Error* error() const {
    return type_ == Type::kError ? static_cast<const Error*>(u_.p) : nullptr;
  }
  // Appends with width and precision applied, or a marker when the verb does not fit.
  void AppendElement(const FormatSpec& spec, std::string& out) const;

 private:
  template <class L>
  static void AppendList(const void* value, const FormatSpec& spec, std::string& out) {
    AppendListOpen(out);
    bool first = true;
    for (const auto& element : *static_cast<const L*>(value)) {
      if (!first) out.push_back(' ');
      first = false;
      FormatArg(element).AppendElement(spec, out);
    }
    out.push_back(']');
  }
  template <class T>
  static void AppendToString(const void* value, const FormatSpec& spec, std::string& out) {
    FormatArg(std::string_view(static_cast<const T*>(value)->ToString())).AppendElement(spec, out);
  }
  static void AppendListOpen(std::string& out) { out.push_back('['); }

  Type type_;
  union {
    int64_t i;
    uint64_t u;
    double d;
    struct {
      const char* data;
      size_t size;
    } s;
    const void* p;
    struct {
      const void* value;
      CustomFn fn;
    } c;
  } u_{};
};

namespace internal {
// Index of the first argument that a %w verb consumed, or -1.
void AppendFormat(std::string& out, std::string_view format, std::span<const FormatArg> args,
                  int* wrapped_index = nullptr);
}  // namespace internal

inline void AppendFormatted(std::string& out, std::string_view format,
                            std::span<const FormatArg> args) {
  internal::AppendFormat(out, format, args);
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    internal::AppendFormat(out, format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    internal::AppendFormat(out, format, list);
  }
  return out;
}

// A formatted error of the given kind; the first "%w" argument becomes its cause.
Error MakeError(const ErrorKind& kind, std::string_view format, std::span<const FormatArg> args);

template <class... Args>
Error Errorf(const ErrorKind& kind, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return MakeError(kind, format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return MakeError(kind, format, list);
  }
}

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Errorf(kinds::kUnknown, format, args...);
}

// The text in double quotes: '"' and '\\' escaped with a backslash, control characters as \n, \t
// (and their kin) or \xNN, C1 controls as \uNNNN, bytes that are no valid UTF-8 as \xNN; other
// characters as they are.
std::string Quote(std::string_view text);

// The values one after another, each as %v prints it: a blank goes between two values only when
// neither is text.
void AppendPrint(std::string& out, std::span<const FormatArg> args);
// The values with a blank between every two and a line break at the end.
void AppendPrintln(std::string& out, std::span<const FormatArg> args);

// A format text together with the place in the source that passed it.
struct LocatedFormat {
  std::string_view text;
  std::source_location where;

  LocatedFormat(const char* t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  LocatedFormat(std::string_view t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  LocatedFormat(const std::string& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

}  // namespace commons
