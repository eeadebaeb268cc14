#include "commons/sysenv/sysconfig/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "commons/utils/stringutil/stringutil.h"

namespace commons::sysconfig::internal {
namespace {

using stringutil::EqualFoldAscii;
using stringutil::ToLowerAscii;

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ToLowerAscii(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores only between digits (a base prefix counts as a digit), as integer literals allow.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ToLowerAscii(s[1]) == 'b' || ToLowerAscii(s[1]) == 'o' || ToLowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ToLowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && ToLowerAscii(c) >= 'a' && ToLowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude of an unsigned literal (no sign) with base prefixes and underscores.
ParseFailure ParseMagnitude(std::string_view s, uint64_t& out) {
  if (s.empty()) return ParseFailure::kSyntax;
  std::string_view digits = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && ToLowerAscii(s[1]) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else if (s.size() >= 3 && ToLowerAscii(s[1]) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (s.size() >= 3 && ToLowerAscii(s[1]) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 2) {
      base = 8;
      digits = s.substr(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return ParseFailure::kSyntax;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (underscores && !UnderscoresOk(s)) return ParseFailure::kSyntax;
  if (overflow) return ParseFailure::kRange;
  out = v;
  return ParseFailure::kNone;
}

}  // namespace

ParseFailure ParseDecimalInt(std::string_view text, int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ParseFailure::kSyntax;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return ParseFailure::kSyntax;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || v > kMaxPositive + (negative ? 1 : 0)) return ParseFailure::kRange;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return ParseFailure::kNone;
}

ParseFailure ParseIntLiteral(std::string_view text, int bits, int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  if (auto f = ParseMagnitude(s, v); f != ParseFailure::kNone) return f;
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (negative ? v > limit : v >= limit) return ParseFailure::kRange;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return ParseFailure::kNone;
}

ParseFailure ParseUintLiteral(std::string_view text, int bits, uint64_t& out) {
  uint64_t v = 0;
  if (auto f = ParseMagnitude(text, v); f != ParseFailure::kNone) return f;
  if (bits < 64 && v >= (uint64_t{1} << bits)) return ParseFailure::kRange;
  out = v;
  return ParseFailure::kNone;
}

ParseFailure ParseFloat(std::string_view text, double& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualFoldAscii(s, "inf") || EqualFoldAscii(s, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return ParseFailure::kNone;
  }
  if (EqualFoldAscii(s, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return ParseFailure::kNone;
  }
  if (s.empty() || !(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return ParseFailure::kSyntax;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return ParseFailure::kSyntax;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (or a subnormal number); only overflow fails.
    v = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(v)) return ParseFailure::kRange;
  } else if (ec != std::errc()) {
    return ParseFailure::kSyntax;
  }
  out = negative ? -v : v;
  return ParseFailure::kNone;
}

std::optional<bool> ParseBoolWord(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string FormatFloatFixed(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace commons::sysconfig::internal
