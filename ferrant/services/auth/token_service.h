// The administrator check behind ferrant's configuration route: whether an access token belongs
// to an administrator, as the access service says.
//
// Thread safety: AssertToken is called from many request tasks at once.
#pragma once

#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace ferrant::services::auth {

class TokenService {
 public:
  virtual ~TokenService() = default;
  // Passes (no error) only for a valid administrator token; the error's text is the cause shown
  // to the caller.
  virtual commons::Status AssertToken(const commons::Context& ctx, std::string_view token) = 0;
};

}  // namespace ferrant::services::auth
