// Small helpers of the Depotry stand-in: checksum texts.
#pragma once

#include <string_view>

namespace standins::depotry {

// True for exactly 64 hexadecimal digits in lower case: the only form a blob name takes.
bool IsSha256Hex(std::string_view text);

}  // namespace standins::depotry
