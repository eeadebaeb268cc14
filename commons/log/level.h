// Log levels and how a configured level name is read.
#pragma once

#include <string>
#include <string_view>

namespace commons::log {

// A level name as it appears in the configuration ("debug", "INFO", ...).
using LoggerLevel = std::string;

// The order numbers are compared signed: a message passes when its level is at least the
// configured one, so trace passes only when trace is configured.
enum class Level : int {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
};

// Lower-cases the name and matches it exactly against the seven level names. Anything else,
// the empty name included, is info: no name switches logging off.
Level parseLevel(std::string_view name);

// "trace", "debug", "info", "warn", "error", "fatal", "panic"; empty for any other value.
std::string_view LevelName(Level level);

// Whether a message at `level` passes a logger configured at `configured`.
inline bool LevelPasses(Level level, Level configured) {
  return static_cast<int>(level) >= static_cast<int>(configured);
}

}  // namespace commons::log
