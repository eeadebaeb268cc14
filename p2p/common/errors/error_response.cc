#include "p2p/common/errors/error_response.h"

#include <nlohmann/json.hpp>

namespace p2p::common::errors {

// nlohmann leaves these characters as they are; HTML-safe JSON escapes them.
std::string HtmlSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string MarshalErrorResponse(const ErrorResponse& response) {
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  for (const HttpError& e : response.Errors) {
    nlohmann::ordered_json error;
    error["status"] = e.Status;
    error["message"] = e.Message;
    errors.push_back(std::move(error));
  }
  nlohmann::ordered_json body;
  body["errors"] = std::move(errors);
  return HtmlSafeJson(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string GetErrorResponseBytes(int status, std::string_view message) {
  return MarshalErrorResponse(ErrorResponse{{HttpError{status, std::string(message)}}});
}

std::string GetInternalServerErrorResponseBytes() {
  return GetErrorResponseBytes(500, "Internal Server Error");
}

}  // namespace p2p::common::errors
