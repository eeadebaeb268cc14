// Address helpers. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace p2p::common::netutil {

// The host of a "host:port" address: the text before the colon when there is exactly one colon,
// otherwise the text unchanged (so a bracketed IPv6 address with a port comes back whole).
std::string RetrieveHostFromAddress(std::string_view address);

}  // namespace p2p::common::netutil
