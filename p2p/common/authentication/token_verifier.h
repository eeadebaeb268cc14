// What the token checks need of a token service: VerifyToken, as the access client's token
// services offer it. A refused token is a verdict (VerifyResult with its VerificationError), an
// error means the verification itself could not run.
//
//   auto verifier = VerifierOf(slimTokenService);   // any service with that VerifyToken
//
// Implementations must allow concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "access/client/models/access_token.h"
#include "access/client/models/service_id.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace p2p::common::authentication {

class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual commons::Result<access_client::models::VerifyResult> VerifyToken(
      const commons::Context& ctx, const std::string& token,
      const access_client::models::ServiceId& serviceId) = 0;
};
using TokenVerifierPtr = std::shared_ptr<TokenVerifier>;

// A TokenVerifier over any token service whose VerifyToken(ctx, token, serviceId) returns a
// Result<VerifyResult>; the verifier shares ownership of the service.
template <class Service>
TokenVerifierPtr VerifierOf(std::shared_ptr<Service> service) {
  class Adapter final : public TokenVerifier {
   public:
    explicit Adapter(std::shared_ptr<Service> s) : s_(std::move(s)) {}
    commons::Result<access_client::models::VerifyResult> VerifyToken(
        const commons::Context& ctx, const std::string& token,
        const access_client::models::ServiceId& serviceId) override {
      return s_->VerifyToken(ctx, token, serviceId);
    }

   private:
    std::shared_ptr<Service> s_;
  };
  return std::make_shared<Adapter>(std::move(service));
}

}  // namespace p2p::common::authentication
