// Hiding the credentials of a URL in log lines. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace commons::http::url {

// The URL with the password of its user information replaced by "***" (a user information
// without a password is replaced whole); other texts unchanged.
std::string MaskUserInfo(std::string_view url);

}  // namespace commons::http::url
