// Small pieces of the sim's HTTP side: replies as values, the access service's error record and
// request bodies read up to a limit.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "standins/common/json_util.h"

namespace standins::platform {

using common::Json;

// The largest request body the sim reads; all its bodies are small JSON or a token.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

Reply TextReply(int status, std::string body);
Reply JsonReply(int status, const Json& body);
// {"errors":[{"code","message","detail"}]}, the access service's error record.
Reply ErrorReply(int status, std::string_view code, std::string message);
// A body given to a fault switch: JSON when it is a JSON object or list, else text.
Reply FaultReply(int status, std::string body);

void Send(::platform::http::ResponseWriter& w, const Reply& reply);

// The whole body, or an error of kind kResourceExhausted once it passes kMaxBodyBytes.
commons::Result<std::string> ReadBody(::platform::http::Request& r);

}  // namespace standins::platform
