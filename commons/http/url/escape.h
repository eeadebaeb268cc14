// Percent-escaping of texts placed into URLs: one path segment, or one query value. Bytes outside
// the unreserved set (letters, digits, "-", ".", "_", "~") become "%XX" in upper-case hex, so a
// "/" or "?" inside a name never changes the URL's structure. Pure functions.
//
//   url + "/" + PathSegmentEscape(userName) + "?expand=groups"
#pragma once

#include <string>
#include <string_view>

namespace commons::http::url {

// For one path segment: also keeps the sub-delimiters and ":" and "@" that a segment may hold
// as they are, except "/", "?", "#", "%", ";" and blanks, which are escaped.
std::string PathSegmentEscape(std::string_view s);

// For one query value (application/x-www-form-urlencoded): a blank becomes "+", and every byte
// outside the unreserved set is escaped.
std::string QueryEscape(std::string_view s);

}  // namespace commons::http::url
