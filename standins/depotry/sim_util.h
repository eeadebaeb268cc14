// Small helpers of the Depotry stand-in: checksum texts, the clock and its error log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace standins::depotry {

// True for exactly 64 hexadecimal digits in lower case: the only form a blob name takes.
bool IsSha256Hex(std::string_view text);

// Seconds since the epoch, as tokens count them.
int64_t NowSeconds();

// A line "depotry-sim: <text>" on standard error.
void LogError(const std::string& text);

}  // namespace standins::depotry
