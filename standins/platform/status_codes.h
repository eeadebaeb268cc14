// gRPC status codes by name ("UNAVAILABLE") and number, for the control API and the journal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace standins::platform {

// The code's number for its name, or nothing.
std::optional<int> StatusCodeByName(std::string_view name);
// The code's name, or its decimal digits when it has none.
std::string StatusCodeName(int code);

}  // namespace standins::platform
