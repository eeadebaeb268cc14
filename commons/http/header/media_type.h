// Media types and their parameters as Content-Type and Content-Disposition carry them:
// `type/subtype; name=value; name="quoted value"`.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::http::header {

struct MediaType {
  std::string type;                           // lower case: "multipart/form-data", "form-data"
  std::map<std::string, std::string> params;  // names in lower case, values unquoted
};

// Parses a header value: a token type with an optional "/subtype", then parameters each of a
// token name and a token or quoted-string value. A malformed value, or a parameter given twice,
// fails with kInvalidArgument ("mime: ...").
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace commons::http::header
