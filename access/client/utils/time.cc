#include "access/client/utils/time.h"

#include <chrono>

namespace access_client::utils {

int64_t NowUTCMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowUTCSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace access_client::utils
