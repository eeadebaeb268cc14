// The bearer token of an HTTP request, for the administrator routes.
#pragma once

#include <string>

#include "commons/base/error.h"
#include "platform/http/request.h"

namespace ferrant::services::auth {

// The token of an "Authorization: Bearer <token>" header: exactly two fields split at runs of
// white space, the first exactly "Bearer". Anything else fails with a message that names the
// request and shows the header's first field only, the credential masked. Never logs.
commons::Result<std::string> FromRequest(const platform::http::Request& r);

}  // namespace ferrant::services::auth
