// The access service's error records: the body of a REST reply of status 400 or above, and the
// error that carries one. Plain values; safe to read from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/error.h"

namespace access_client::models {

// JSON keys "code", "message", "detail".
struct AccessError {
  std::string Code;
  std::string Message;
  std::string Detail;

  // models.AccessError{Code:"…", Message:"…", Detail:""} and a line feed, each value quoted with
  // backslash escapes.
  std::string Error() const;

  bool operator==(const AccessError&) const = default;
};

// JSON keys "status_code", "errors".
struct AccessErrors {
  int StatusCode = 0;
  std::vector<AccessError> Errors;

  // "statusCode: <code>,\n " and then each error's text followed by one more line feed.
  std::string Error() const;

  bool operator==(const AccessErrors&) const = default;
};

// The error of a REST call answered with status 400 or above: the record's text (Error()), with
// the record as the error's payload.
inline const commons::ErrorKind kAccessErrors{"access service error", commons::Code::kUnknown};
commons::Error ToError(AccessErrors errors);
// The record an error carries, also through wraps; null when it carries none.
const AccessErrors* FindAccessErrors(const commons::Error& err);

// Reading sets only the keys present and not null and ignores others; a key of another JSON type
// throws nlohmann::json::type_error.
void to_json(nlohmann::json& j, const AccessError& e);
void from_json(const nlohmann::json& j, AccessError& e);
void to_json(nlohmann::json& j, const AccessErrors& e);
void from_json(const nlohmann::json& j, AccessErrors& e);

}  // namespace access_client::models
