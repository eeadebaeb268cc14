#include "commons/log/level.h"

#include <array>
#include <utility>

#include "commons/utils/stringutil/stringutil.h"

namespace commons::log {

namespace {

constexpr std::array<std::pair<std::string_view, Level>, 7> kLevels = {{
    {"trace", Level::kTrace},
    {"debug", Level::kDebug},
    {"info", Level::kInfo},
    {"warn", Level::kWarn},
    {"error", Level::kError},
    {"fatal", Level::kFatal},
    {"panic", Level::kPanic},
}};

}  // namespace

Level parseLevel(std::string_view name) {
  for (const auto& [level_name, level] : kLevels) {
    if (stringutil::EqualFoldAscii(name, level_name)) return level;
  }
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  for (const auto& [level_name, l] : kLevels) {
    if (l == level) return level_name;
  }
  return {};
}

}  // namespace commons::log
