// Text helpers of the traffic log lines that ferrant and the tracker write. Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace p2p::common::model::usage {

// "key/rest" as "key:rest" (at the first "/"); a path without "/" unchanged.
std::string ToDepotryPath(std::string_view path);

// Control characters (below 0x20, and 0x7F) and "|" as "%XX" (upper-case hex); all else as is. A
// field that came from outside cannot split or forge a line this way.
std::string EscapeTrafficField(std::string_view text);

}  // namespace p2p::common::model::usage
