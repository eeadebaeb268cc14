#include "ferrant/server/error_response.h"

#include <nlohmann/json.hpp>

namespace ferrant::server {

namespace {

// nlohmann leaves these characters as they are; HTML-safe JSON escapes them.
std::string EscapeForHtml(const std::string& json) {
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

}  // namespace

std::string GetErrorResponseBytes(int status, std::string_view message) {
  nlohmann::ordered_json error;
  error["status"] = status;
  error["message"] = std::string(message);
  nlohmann::ordered_json body;
  body["errors"] = nlohmann::ordered_json::array({error});
  return EscapeForHtml(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace ferrant::server
