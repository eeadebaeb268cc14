#include "p2p/client/handler/proxy/proxy_utils/address.h"

#include <cctype>

namespace p2p::client::proxy_utils {

std::string ExtractIp(std::string_view address) {
  bool portLike = false;
  for (size_t i = 0; i + 1 < address.size(); ++i) {
    if (address[i] == ':' && std::isdigit(static_cast<unsigned char>(address[i + 1]))) {
      portLike = true;
      break;
    }
  }
  if (!portLike) return std::string(address);
  return std::string(address.substr(0, address.rfind(':')));
}

std::string AppendHttp(std::string_view address) {
  if (address.starts_with("http")) return std::string(address);
  return "http://" + std::string(address);
}

}  // namespace p2p::client::proxy_utils
