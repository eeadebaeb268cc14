// What the services' REST calls share: the headers of an admin request and the encoding of a
// JSON body. Internal to service/.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "access/client/join/credentials.h"
#include "access/client/models/service_version.h"
#include "access/client/rest/client_base.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"

namespace access_client::accounts::internal {

// User-Agent and the admin bearer of the credentials.
inline commons::http::header::Header AdminHeaders(const join::AuthProviderCredentials& creds) {
  commons::http::header::Header headers;
  headers.Set("User-Agent", models::AgentText());
  creds.SetAuthHeader(headers);
  return headers;
}

// The JSON text of a request body; an error for a value JSON cannot carry (invalid UTF-8).
template <class T>
commons::Result<std::string> EncodeJson(const T& value) {
  try {
    return nlohmann::json(value).dump();
  } catch (const nlohmann::json::exception& e) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument, e.what()));
  }
}

}  // namespace access_client::accounts::internal
