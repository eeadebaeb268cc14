// The JSON error body of REST refusals: {"errors":[{"status":<n>,"message":"<text>"}]}, compact,
// keys in that order. <, > and & in the message are written as \u003c, \u003e and \u0026 (as are
// U+2028 and U+2029), so the body is safe to embed in HTML. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace p2p::common::errors {

struct HttpError {
  int Status = 0;
  std::string Message;
};

struct ErrorResponse {
  std::vector<HttpError> Errors;
};

std::string MarshalErrorResponse(const ErrorResponse& response);
// A JSON text made safe to embed in HTML: <, >, & and U+2028, U+2029 written as \u escapes,
// nothing else changed. Every JSON reply of the REST handlers goes out through it.
std::string HtmlSafeJson(std::string_view json);
// The body with one record.
std::string GetErrorResponseBytes(int status, std::string_view message);
// The body written with status 500 whenever a handler fails unexpectedly:
// {"errors":[{"status":500,"message":"Internal Server Error"}]}.
std::string GetInternalServerErrorResponseBytes();

}  // namespace p2p::common::errors
