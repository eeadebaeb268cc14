// The clock of join tokens (milliseconds) and access-token checks (seconds): whole units since the
// Unix epoch, UTC, from the system clock. Safe from any thread.
#pragma once

#include <cstdint>

namespace access_client::utils {

int64_t NowUTCMillis();
int64_t NowUTCSeconds();

}  // namespace access_client::utils
