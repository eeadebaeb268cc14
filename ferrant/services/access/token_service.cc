#include "ferrant/services/access/token_service.h"

#include <utility>

#include "access/client/tokens/token_service.h"
#include "commons/base/format.h"
#include "commons/utils/jobutil/jobutil.h"
#include "ferrant/log/logger.h"

namespace ferrant::services::access {
namespace {

using access_client::models::VerifyResult;

class tokenServiceClient final : public TokenServiceClient {
 public:
  tokenServiceClient(access_client::models::ServiceId serviceId,
                     access_client::facade::AccessClientPtr accessClient)
      : serviceId_(std::move(serviceId)), accessClient_(std::move(accessClient)) {}

  commons::Result<bool> IsAdmin(const commons::Context& ctx, const VerifyResult& verdict) override {
    if (!accessClient_) return commons::Unexpected(noClient());
    return accessClient_->GetTokenService()->IsAdminToken(ctx, verdict);
  }

  commons::Result<VerifyResult> VerifyToken(const commons::Context& ctx,
                                            const std::string& token) override {
    if (!accessClient_) return commons::Unexpected(noClient());
    return accessClient_->GetTokenService()->VerifyToken(ctx, token, serviceId_);
  }

 private:
  static commons::Error noClient() {
    return commons::Errorf(commons::kinds::kUnavailable,
                           "no access client to verify the token: router is disabled");
  }

  const access_client::models::ServiceId serviceId_;
  const access_client::facade::AccessClientPtr accessClient_;
};

class tokenService final : public TokenService {
 public:
  tokenService(std::shared_ptr<TokenServiceClient> client, commons::Duration timeout)
      : client_(std::move(client)), timeout_(timeout) {}

  commons::Status AssertToken(const commons::Context& ctx, std::string_view token) override {
    auto [checkCtx, cancel] = commons::WithTimeout(ctx, timeout_);
    auto checked = commons::jobutil::DoWithContext(
        checkCtx, [client = client_, token = std::string(token)](const commons::Context& c) {
          return assertToken(*client, c, token);
        });
    bool ended = checkCtx.Done();
    cancel();
    if (!checked && ended) {
      return commons::Unexpected(commons::Errorf("token verification failed: %w", checked.error()));
    }
    return checked;
  }

 private:
  static commons::Status assertToken(TokenServiceClient& client, const commons::Context& ctx,
                                     const std::string& token) {
    auto verdict = client.VerifyToken(ctx, token);
    if (!verdict) {
      return commons::Unexpected(commons::Errorf("token verification failed: %w", verdict.error()));
    }
    if (verdict->VerificationError) {
      return commons::Unexpected(
          commons::Errorf("token verification error: %w", *verdict->VerificationError));
    }
    auto admin = client.IsAdmin(ctx, *verdict);
    if (!admin) return commons::Unexpected(admin.error());
    if (!*admin) return commons::Unexpected(commons::Errorf("user is not admin"));
    return {};
  }

  const std::shared_ptr<TokenServiceClient> client_;
  const commons::Duration timeout_;
};

}  // namespace

std::shared_ptr<TokenServiceClient> NewTokenServiceClient(
    access_client::models::ServiceId serviceId, access_client::facade::AccessClientPtr client) {
  return std::make_shared<tokenServiceClient>(std::move(serviceId), std::move(client));
}

std::shared_ptr<TokenService> NewTokenService(std::shared_ptr<TokenServiceClient> client,
                                              commons::Duration timeout) {
  return std::make_shared<tokenService>(std::move(client), timeout);
}

std::shared_ptr<TokenService> getTokenService(const config::FerrantInternalConfig& internal,
                                              access_client::facade::AccessClientPtr client) {
  auto serviceId = access_client::models::Parse(internal.GetServiceId());
  if (!serviceId) {
    log::Panicf("Failed to parse from config valid service id: %+v", serviceId.error());
    return nullptr;
  }
  return NewTokenService(NewTokenServiceClient(std::move(*serviceId), std::move(client)));
}

}  // namespace ferrant::services::access
