#include "commons/log/level.h"

#include <array>
#include <utility>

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

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Level parseLevel(std::string_view name) {
  for (const auto& [level_name, level] : kLevels) {
    if (level_name.size() != name.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i) {
      equal = ToLowerAscii(name[i]) == level_name[i];
    }
    if (equal) return level;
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
