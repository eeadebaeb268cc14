#include "p2p/tracker/client/config/config_service.h"

#include <chrono>

namespace p2p::tracker::client::config {

int64_t UnixMillisRevision(int64_t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace p2p::tracker::client::config
