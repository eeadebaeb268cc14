// Number and truth-value texts as the configuration reads them. Private to the component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace commons::sysconfig::internal {

enum class ParseFailure { kNone, kSyntax, kRange };

inline std::string_view ParseFailureText(ParseFailure f) {
  return f == ParseFailure::kRange ? "value out of range" : "invalid syntax";
}

// An optional sign and decimal digits only ("010" is 10); 64 bits.
ParseFailure ParseDecimalInt(std::string_view text, int64_t& out);

// An integer literal: optional sign (signed targets only), then decimal, 0x, 0o or 0b digits, a
// leading 0 meaning octal, underscores between digits; the result must fit in `bits` bits.
ParseFailure ParseIntLiteral(std::string_view text, int bits, int64_t& out);
ParseFailure ParseUintLiteral(std::string_view text, int bits, uint64_t& out);

// A decimal floating-point number (optional sign, fraction, exponent) or inf, infinity, nan in
// any case; 64 bits, an overflow failing.
ParseFailure ParseFloat(std::string_view text, double& out);

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::optional<bool> ParseBoolWord(std::string_view text);

// The shortest text that reads back to `v`, without an exponent ("1000000", "0.0000001").
std::string FormatFloatFixed(double v);

}  // namespace commons::sysconfig::internal
