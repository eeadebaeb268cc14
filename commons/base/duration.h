// Duration text as the system writes it in trace lines and configuration: a decimal number with a
// unit suffix, possibly several in a row (500ms, 1m30s, 1h0m0s, 1.5s, 0s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Signed sequences of decimal numbers, each with one of the units ns, us (or µs), ms, s, m, h.
// "0" alone is zero; anything else without a unit is an error.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace commons
