// The bearer token of an HTTP request, for the administrator routes of the tracker and ferrant.
#pragma once

#include <string>

#include "commons/base/error.h"
#include "platform/http/request.h"

namespace p2p::common::authentication {

// The token of an "Authorization: Bearer <token>" header: exactly two fields split at runs of
// white space, the first exactly "Bearer". Anything else fails with a message that names the
// request and shows the header's first field only, the credential masked (a lone field that is
// not a word of letters, a token sent without a scheme, is masked too). Never logs.
commons::Result<std::string> FromRequest(const platform::http::Request& r);

}  // namespace p2p::common::authentication
