#include "p2p/common/access_wrapper/access_wrapper.h"

#include "access/client/logging/logger.h"
#include "access/client/logging/logger_adapter.h"
#include "commons/crypto/jws/jws.h"

namespace p2p::common::access_wrapper {
namespace {

using access_client::models::JwtAccessToken;
using access_client::models::ServiceId;
using access_client::models::VerifyResult;

class TokenServiceWrapperImpl final : public TokenServiceWrapper {
 public:
  explicit TokenServiceWrapperImpl(std::shared_ptr<tokens::AccessTokenService> s) : s_(std::move(s)) {}
  commons::Result<tokens::TokenResponse> CreateToken(
      const commons::Context& ctx, const tokens::TokenRequest& request) override {
    return s_->CreateToken(ctx, request);
  }
  commons::Result<bool> IsAdminToken(const commons::Context& ctx,
                                     const VerifyResult& verdict) override {
    return s_->IsAdminToken(ctx, verdict);
  }
  std::pair<std::optional<JwtAccessToken>, std::optional<commons::Error>> ParseToken(
      const commons::Context& ctx, const std::string& token) override {
    return s_->ParseToken(ctx, token);
  }
  commons::Result<tokens::RevokeResponse> RevokeToken(const commons::Context& ctx,
                                                      const std::string& token) override {
    return s_->RevokeToken(ctx, token);
  }
  commons::Result<VerifyResult> VerifyToken(const commons::Context& ctx, const std::string& token,
                                            const ServiceId& serviceId) override {
    return s_->VerifyToken(ctx, token, serviceId);
  }

 private:
  std::shared_ptr<tokens::AccessTokenService> s_;
};

class AccessWrapperImpl final : public AccessWrapper {
 public:
  explicit AccessWrapperImpl(facade::AccessClientPtr client) : client_(std::move(client)) {}
  std::shared_ptr<tokens::CertificateService> GetCertificateService() override {
    return client_->GetCertificateService();
  }
  std::shared_ptr<tokens::SlimTokenService> GetPermissionLessTokenService() override {
    return client_->GetPermissionLessTokenService();
  }
  std::shared_ptr<TokenServiceWrapper> GetTokenService() override {
    auto tokens = client_->GetTokenService();
    if (!tokens) return nullptr;
    return std::make_shared<TokenServiceWrapperImpl>(std::move(tokens));
  }
  std::shared_ptr<platform_config::PlatformConfigService> NewPlatformConfigurationService()
      override {
    return client_->NewPlatformConfigService();
  }

 private:
  facade::AccessClientPtr client_;
};

}  // namespace

AccessWrapperPtr NewAccessWrapper(facade::AccessClientPtr client) {
  return std::make_shared<AccessWrapperImpl>(std::move(client));
}

facade::AccessClientPtr NewAccessClientImplBypassServer(
    const tokens::TokenVerificationMetadata& settings,
    const access_client::traceid_appender::TraceIdSupplier* traceIdSupplier) {
  std::optional<tokens::PublicKey> key;
  if (auto k = settings.AccessPublicKey()) key = *k;
  auto bypassing = std::make_shared<tokens::TokenVerificationMetadata>(
      std::move(key), settings.RevocableExpiryThreshold(), /*shouldBypassServer=*/true);
  return facade::NewOfflineAccessClient(std::move(bypassing), traceIdSupplier);
}

commons::Result<AccessWrapperPtr> InitAccessClient(std::string_view tokenCertificateDer,
                                                   const config::CommonConfig&,
                                                   commons::log::LoggerPtr logger) {
  access_client::logging::SetLogger(access_client::logging::NewLoggerAdapter(std::move(logger)));
  auto key = commons::crypto::jws::PublicKeyFromCertificateDer(tokenCertificateDer);
  if (!key) return commons::Unexpected(key.error());
  tokens::TokenVerificationMetadata settings(*key, kOfflineRevocableExpiryThreshold, true);
  return NewAccessWrapper(NewAccessClientImplBypassServer(
      settings, &access_client::traceid_appender::DefaultTraceIdSupplier()));
}

}  // namespace p2p::common::access_wrapper
