// The JSON error body of ferrant's refusals: {"errors":[{"status":<n>,"message":"<text>"}]},
// compact, keys in that order. <, > and & in the message are written as \u003c, \u003e and
// \u0026 (as are U+2028 and U+2029), so the body is safe to embed in HTML.
#pragma once

#include <string>
#include <string_view>

namespace ferrant::server {

std::string GetErrorResponseBytes(int status, std::string_view message);

}  // namespace ferrant::server
