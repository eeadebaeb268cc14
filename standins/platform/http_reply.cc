#include "standins/platform/http_reply.h"

#include <span>

#include "commons/base/format.h"

namespace standins::platform {

Reply TextReply(int status, std::string body) { return Reply{status, "text/plain; charset=utf-8", std::move(body)}; }

Reply JsonReply(int status, const Json& body) {
  return Reply{status, "application/json", common::Dump(body)};
}

Reply ErrorReply(int status, std::string_view code, std::string message) {
  Json error{{"code", code}, {"message", std::move(message)}, {"detail", ""}};
  return JsonReply(status, Json{{"errors", Json::array({std::move(error)})}});
}

Reply FaultReply(int status, std::string body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded() && (j.is_object() || j.is_array())) {
    return Reply{status, "application/json", std::move(body)};
  }
  return TextReply(status, std::move(body));
}

void Send(::platform::http::ResponseWriter& w, const Reply& reply) {
  w.SetStatus(reply.status);
  if (reply.status == 204 || reply.status == 304) {
    (void)w.Write("");
    return;
  }
  w.Headers().Set("Content-Type", reply.content_type);
  // A client that went away gets nothing; there is nobody to tell.
  (void)w.Write(reply.body);
}

commons::Result<std::string> ReadBody(::platform::http::Request& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Body().Read(std::span<char>(buf, sizeof(buf)));
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > kMaxBodyBytes) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kResourceExhausted,
                                                 "request body longer than %d bytes",
                                                 kMaxBodyBytes));
    }
    out.append(buf, *n);
  }
}

}  // namespace standins::platform
