// Cutting and filling texts to byte lengths, for fixed-width log columns and capped log output;
// trimming and splitting texts; ASCII case folding. Lengths count bytes: a multi-byte character at
// the cut may be split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace commons::stringutil {

// The text made exactly n bytes long: cut, or filled with spaces at the end.
std::string FixedSize(std::string_view s, size_t n);

// The text cut to at most max bytes; a shorter text is returned whole, not filled.
std::string MaxLengthSubstring(std::string_view s, size_t max);

// A-Z lowered; every other byte, non-ASCII included, unchanged, whatever the locale. For names
// that protocols and configuration keys compare without regard to case.
constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}
constexpr char ToUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
inline std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}
// Equal once both are lowered with ToLowerAscii.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// The text without the leading and trailing bytes found in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
// The text without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// The pieces between every occurrence of a non-empty separator, empty pieces kept: "" gives one
// empty piece, "a,,b" gives a, "" and b.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The text without one leading `prefix` / one trailing `suffix`; unchanged when it has none.
constexpr std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
constexpr std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

}  // namespace commons::stringutil
