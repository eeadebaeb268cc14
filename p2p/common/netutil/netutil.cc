#include "p2p/common/netutil/netutil.h"

#include <algorithm>

namespace p2p::common::netutil {

std::string RetrieveHostFromAddress(std::string_view address) {
  if (std::count(address.begin(), address.end(), ':') != 1) return std::string(address);
  return std::string(address.substr(0, address.find(':')));
}

}  // namespace p2p::common::netutil
