// Base58 over the Bitcoin alphabet: digits 1-9, then the upper- and lower-case letters without
// 0, O, I and l. Each leading zero byte is written as one "1". Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::crypto::base58 {

// Fails on empty text and on a character outside the alphabet.
Result<std::string> Decode(std::string_view text);

std::string Encode(std::string_view bytes);

}  // namespace commons::crypto::base58
