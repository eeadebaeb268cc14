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

}  // namespace commons::stringutil
