// Calls of a stand-in's control API, shared by the fixtures: a reply of any status but 200 is an
// error that names the call and quotes the body.
//
// Thread safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "standins/testing/http_fetch.h"

namespace standins::testing {

// `method` on base_url + target with a JSON body (none when empty).
commons::Result<FetchResponse> ControlCall(const std::string& base_url, std::string method,
                                           std::string_view target, std::string body = "");
// A GET whose reply is JSON.
commons::Result<nlohmann::json> ControlGetJson(const std::string& base_url,
                                               std::string_view target);
// The text as JSON; `what` names it in the error.
commons::Result<nlohmann::json> ParseReplyJson(const std::string& text, std::string_view what);

}  // namespace standins::testing
