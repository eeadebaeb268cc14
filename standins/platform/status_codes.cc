#include "standins/platform/status_codes.h"

namespace standins::platform {

namespace {

constexpr std::string_view kNames[] = {
    "OK",         "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
    "NOT_FOUND",  "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",     "UNIMPLEMENTED",    "INTERNAL",
    "UNAVAILABLE", "DATA_LOSS",      "UNAUTHENTICATED",
};

}  // namespace

std::optional<int> StatusCodeByName(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i) {
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}

std::string StatusCodeName(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return std::string(kNames[code]);
  return std::to_string(code);
}

}  // namespace standins::platform
