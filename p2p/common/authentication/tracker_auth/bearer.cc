#include "p2p/common/authentication/tracker_auth/bearer.h"

#include <string_view>
#include <vector>

#include "commons/base/format.h"

namespace p2p::common::authentication::tracker_auth {

namespace {

constexpr std::string_view kMask = " [masked]";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

commons::Result<std::string> FromRequest(const platform::http::Request& r) {
  std::string header = r.HeaderValue("Authorization");
  auto fields = Fields(header);
  if (fields.size() == 2 && fields[0] == "Bearer") return std::string(fields[1]);
  std::string shown;
  if (!fields.empty()) shown = std::string(fields[0]) + std::string(kMask);
  return commons::Unexpected(commons::Errorf(
      "parsing of Bearer token of the Authorization header failed for request to %s from %s: "
      "must have a valid Bearer token but got %s",
      r.Target(), r.RemoteAddr(), shown));
}

}  // namespace p2p::common::authentication::tracker_auth
