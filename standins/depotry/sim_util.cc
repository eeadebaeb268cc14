#include "standins/depotry/sim_util.h"

#include <chrono>
#include <cstdio>

namespace standins::depotry {

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogError(const std::string& text) { std::fprintf(stderr, "depotry-sim: %s\n", text.c_str()); }

}  // namespace standins::depotry
