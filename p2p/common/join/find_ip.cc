#include "p2p/common/join/find_ip.h"

#include <algorithm>
#include <array>

#include "access/client/server_call/grpc_server_call.h"
#include "commons/base/format.h"

namespace p2p::common::join {

commons::Result<std::string> FindIp(std::string_view grpcPeer) {
  std::string address = access_client::server_call::TransportAddress(grpcPeer);
  if (address.empty()) return commons::Unexpected(commons::Errorf("find ip request failed"));
  return address;
}

std::optional<std::string> HostFromFindIp(std::string_view ip) {
  std::string host;
  // RetrieveHostFromAddress leaves "[::1]:40312" whole (two colons or more); the host of a
  // bracketed address is the bracketed part.
  if (ip.starts_with('[')) {
    const size_t close = ip.find(']');
    host = close == std::string_view::npos ? std::string(ip) : std::string(ip.substr(0, close + 1));
  } else {
    host = RetrieveHostFromAddress(ip);
  }
  static constexpr std::array<std::string_view, 6> kNoAnswer = {"127.0.0.1", "localhost", "::1",
                                                                "[::1]",     "<nil>",     ""};
  if (std::find(kNoAnswer.begin(), kNoAnswer.end(), host) != kNoAnswer.end()) return std::nullopt;
  return host;
}

std::string RetrieveHostFromAddress(std::string_view address) {
  if (std::count(address.begin(), address.end(), ':') != 1) return std::string(address);
  return std::string(address.substr(0, address.find(':')));
}

}  // namespace p2p::common::join
