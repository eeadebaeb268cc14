#include "p2p/common/authentication/bearer.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "commons/base/format.h"

namespace p2p::common::authentication {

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

bool IsSchemeWord(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

commons::Result<std::string> FromRequest(const platform::http::Request& r) {
  std::string header = r.HeaderValue("Authorization");
  auto fields = Fields(header);
  if (fields.size() == 2 && fields[0] == "Bearer") return std::string(fields[1]);
  // The first field is shown as the scheme; a lone field that is no scheme word is a credential
  // sent without one, and is masked whole.
  std::string shown;
  if (fields.size() > 1 || (fields.size() == 1 && IsSchemeWord(fields[0]))) {
    shown = std::string(fields[0]) + std::string(kMask);
  } else if (fields.size() == 1) {
    shown = std::string(kMask.substr(1));
  }
  return commons::Unexpected(commons::Errorf(
      "parsing of Bearer token of the Authorization header failed for request to %s from %s: "
      "must have a valid Bearer token but got %s",
      r.Target(), r.RemoteAddr(), shown));
}

}  // namespace p2p::common::authentication
