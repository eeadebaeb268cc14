#include "access/client/models/service_version.h"

namespace access_client::models {

std::string AgentText() {
  std::string out(kClientProduct);
  out += '/';
  out += kClientVersion;
  return out;
}

}  // namespace access_client::models
