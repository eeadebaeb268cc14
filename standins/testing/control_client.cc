#include "standins/testing/control_client.h"

#include "commons/base/format.h"

namespace standins::testing {

commons::Result<FetchResponse> ControlCall(const std::string& base_url, std::string method,
                                           std::string_view target, std::string body) {
  HeaderList headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto reply = Fetch({.method = method,
                      .url = base_url + std::string(target),
                      .headers = std::move(headers),
                      .body = std::move(body)});
  if (!reply) return commons::Unexpected(reply.error());
  if (reply->status != 200) {
    return commons::Unexpected(commons::Errorf("%s %s: status %d: %s", method, std::string(target),
                                               static_cast<int>(reply->status), reply->body));
  }
  return reply;
}

commons::Result<nlohmann::json> ControlGetJson(const std::string& base_url,
                                               std::string_view target) {
  auto reply = ControlCall(base_url, "GET", target);
  if (!reply) return commons::Unexpected(reply.error());
  return ParseReplyJson(reply->body, target);
}

commons::Result<nlohmann::json> ParseReplyJson(const std::string& text, std::string_view what) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return commons::Unexpected(
        commons::Errorf("%s: reply is not JSON: %q", std::string(what), text));
  }
  return j;
}

}  // namespace standins::testing
