// Cutting and filling texts to byte lengths, for fixed-width log columns and capped log output.
// Lengths count bytes: a multi-byte character at the cut may be split.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace commons::stringutil {

// The text made exactly n bytes long: cut, or filled with spaces at the end.
std::string FixedSize(std::string_view s, size_t n);

// The text cut to at most max bytes; a shorter text is returned whole, not filled.
std::string MaxLengthSubstring(std::string_view s, size_t max);

}  // namespace commons::stringutil
