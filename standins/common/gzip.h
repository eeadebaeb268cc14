// gzip framing (RFC 1952) of a whole text, for stand-ins that answer compressed and for test
// images whose layers are gzip streams.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace standins::common {

commons::Result<std::string> Gzip(std::string_view bytes);

}  // namespace standins::common
