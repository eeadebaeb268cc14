#include "commons/utils/stringutil/stringutil.h"

namespace commons::stringutil {

std::string FixedSize(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  out.resize(n, ' ');
  return out;
}

std::string MaxLengthSubstring(std::string_view s, size_t max) {
  return std::string(s.substr(0, max));
}


std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + sep.size();
  }
  return parts;
}

}  // namespace commons::stringutil
