// The start-up check of the peer network's join key, before anything is signed with it: a key
// that is missing or malformed would otherwise surface as an unrelated signing or call failure.
// Safe from any thread.
#pragma once

#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"

namespace p2p::client::config {

// Ok for a non-empty, even number of hexadecimal digits. Otherwise logs at panic level a line that
// names the setting "joinKey" and never its value, and returns the same text as an error.
commons::Status CheckJoinKey(const commons::Context& ctx, commons::log::Logger& logger,
                             std::string_view joinKey);

}  // namespace p2p::client::config
