#include "p2p/common/pkg/model/peer_join/find_ip.h"

#include <algorithm>
#include <array>

#include "commons/base/format.h"
#include "p2p/common/netutil/netutil.h"

namespace p2p::common::model::peer_join {
namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// gRPC writes the peer as a URI, so newer versions escape the brackets of an IPv6 host.
std::string UnescapeBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string_view code = text.substr(i + 1, 2);
      if (code == "5B" || code == "5b") {
        out.push_back('[');
        i += 2;
        continue;
      }
      if (code == "5D" || code == "5d") {
        out.push_back(']');
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> AddressFromPeer(std::string_view grpcPeer) {
  constexpr std::string_view kIpv4 = "ipv4:";
  constexpr std::string_view kIpv6 = "ipv6:";
  if (grpcPeer.starts_with(kIpv4)) {
    const std::string_view rest = grpcPeer.substr(kIpv4.size());
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !IsDigits(rest.substr(colon + 1))) {
      return std::nullopt;
    }
    if (rest.substr(0, colon).find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    return std::string(rest);
  }
  if (grpcPeer.starts_with(kIpv6)) {
    const std::string rest = UnescapeBrackets(grpcPeer.substr(kIpv6.size()));
    const size_t close = rest.rfind("]:");
    if (rest.empty() || rest[0] != '[' || close == std::string::npos || close < 2 ||
        !IsDigits(std::string_view(rest).substr(close + 2))) {
      return std::nullopt;
    }
    return rest;
  }
  return std::nullopt;
}

commons::Result<std::string> FindIp(std::string_view grpcPeer) {
  if (auto address = AddressFromPeer(grpcPeer)) return *address;
  return commons::Unexpected(commons::Errorf("find ip request failed"));
}

std::optional<std::string> HostFromFindIp(std::string_view ip) {
  std::string host;
  // RetrieveHostFromAddress leaves "[::1]:40312" whole (two colons or more); the host of a
  // bracketed address is the bracketed part.
  if (ip.starts_with('[')) {
    const size_t close = ip.find(']');
    host = close == std::string_view::npos ? std::string(ip) : std::string(ip.substr(0, close + 1));
  } else {
    host = netutil::RetrieveHostFromAddress(ip);
  }
  static constexpr std::array<std::string_view, 6> kNoAnswer = {"127.0.0.1", "localhost", "::1",
                                                                "[::1]",     "<nil>",     ""};
  if (std::find(kNoAnswer.begin(), kNoAnswer.end(), host) != kNoAnswer.end()) return std::nullopt;
  return host;
}

}  // namespace p2p::common::model::peer_join
