#include "access/client/tokens/token_service.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "access/client/accounts/account_rest.h"
#include "access/client/logging/logger.h"
#include "access/client/models/json_fields.h"
#include "access/client/rest/client_base.h"
#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_status.h"
#include "access/client/tokens/scope.h"
#include "access/client/utils/process_slot.h"
#include "access/contracts/token/token.grpc.pb.h"
#include "commons/base/format.h"
#include "commons/http/url/escape.h"

namespace access_client::tokens {

void from_json(const nlohmann::json& j, RevokeResponse& r) {
  models::ReadIfPresent(j, "code", r.Code);
  models::ReadIfPresent(j, "message", r.Message);
  models::ReadIfPresent(j, "detail", r.Detail);
}

namespace {

namespace tokenpb = com::tarvos::access::v1::token;

// "users/alice" and "x/users/alice" name alice; a subject holding "users/" twice, or not at all,
// is the user name as a whole.
std::string extractUsernameFromSubject(const std::string& subject) {
  constexpr std::string_view kMarker = "users/";
  const size_t first = subject.find(kMarker);
  if (first == std::string::npos) return subject;
  if (subject.find(kMarker, first + kMarker.size()) != std::string::npos) return subject;
  return subject.substr(first + kMarker.size());
}

class AccessTokenServiceImpl final : public AccessTokenService {
 public:
  AccessTokenServiceImpl(join::CredentialsSource credentials, TokenVerificationMetadataPtr metadata,
                         GrpcChannelSource channels,
                         std::shared_ptr<system::ConfigService> configService,
                         std::shared_ptr<AdminAcl> acl)
      : accessCreds(std::move(credentials)),
        channels_(std::move(channels)),
        tokenVerificationMetadata(metadata ? std::move(metadata)
                                           : std::make_shared<TokenVerificationMetadata>()),
        configService_(std::move(configService)),
        acl_(std::move(acl)),
        logger(logging::GetLogger()) {}

  commons::Result<TokenResponse> CreateToken(const commons::Context& ctx,
                                             const TokenRequest& request) override {
    auto created = createToken(ctx, request);
    if (!created) logger->Debugf(ctx, "%v", created.error());
    return created;
  }

  std::pair<std::optional<models::JwtAccessToken>, std::optional<commons::Error>> ParseToken(
      const commons::Context& ctx, const std::string& token) override {
    auto key = getOrInitRootPublicKey(ctx);
    if (!key) {
      commons::Error err = commons::Errorf(
          "failed parsing token, failed getting root public key, err [%w]", key.error());
      logger->Debugf(ctx, "%v", err);
      return {std::nullopt, std::move(err)};
    }
    auto [parsed, parseError] = ParseTokenWithKey(*key, token);
    if (!parseError) return {std::move(parsed), std::nullopt};
    if (parsed && parseError->Is(commons::crypto::jws::kBadSignature)) {
      logger->Debugf(ctx, "Invalid signature: %v", *parseError);
      return {std::move(parsed),
              ToError(VerificationError{parseError->message(),
                                        VerificationErrorTypes::InvalidSignature})};
    }
    logger->Debugf(ctx, "failed parsing token, err [%v]", *parseError);
    return {std::nullopt, std::move(parseError)};
  }

  commons::Result<RevokeResponse> RevokeToken(const commons::Context& ctx,
                                              const std::string& token) override {
    auto current = accessCreds.Current();
    if (!current || current->GetAdminToken().empty()) {
      commons::Error err(commons::kinds::kFailedPrecondition,
                         "failed revoke token, failed to check if token is revoked, no admin "
                         "token found");
      logger->Debugf(ctx, "%v", err);
      return commons::Unexpected(std::move(err));
    }
    RevokeResponse response;
    auto sent = accessCreds.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
      return rest::GetBaseClientOrPlain()->Create(
          ctx, c.GetFullUrl(join::EndPointsType::kTokenRevoke), *c.GetHttpClient(),
          accounts::internal::AdminHeaders(c), "application/x-www-form-urlencoded",
          "token_type_hint=access_token&token=" + commons::http::url::QueryEscape(token),
          rest::Into(response).get());
    });
    if (!sent) {
      commons::Error err = commons::Errorf(
          "failed revoke token, could not check if token is revoked, err [%w]", sent.error());
      logger->Debugf(ctx, "%v", err);
      return commons::Unexpected(std::move(err));
    }
    return response;
  }

  commons::Result<models::VerifyResult> VerifyToken(const commons::Context& ctx,
                                                    const std::string& token,
                                                    const models::ServiceId& serviceId) override {
    auto verdict = verifyToken(ctx, token, serviceId);
    if (!verdict) {
      logger->Debugf(ctx, "%v", verdict.error());
    } else if (verdict->VerificationError) {
      logger->Debugf(ctx, "%v", *verdict->VerificationError);
    }
    return verdict;
  }

  commons::Result<bool> IsAdminToken(const commons::Context& ctx,
                                     const models::VerifyResult& verdict) override {
    if (verdict.IsInvalid() || !verdict.Token) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kUnauthenticated, "token is invalid"));
    }
    auto [scope, parsed] = ParseScope(verdict.Token->GetScope());
    if (!parsed) {
      return commons::Unexpected(commons::Errorf("couldn't parse scope %w", parsed.error()));
    }
    if (scope.Admin) return true;
    if (!scope.User) return false;
    return isAdminByUsername(ctx, extractUsernameFromSubject(verdict.Token->GetSubject()),
                             scope.Groups);
  }

  commons::Result<TokenResponse> RefreshToken(const commons::Context& ctx,
                                              const models::JwtAccessToken& token,
                                              const std::string& refreshToken) override {
    TokenRequest request;
    request.GrantType = "refresh_token";
    request.Refreshable = true;
    request.RefreshToken = refreshToken;
    request.UserName = token.GetSubject();
    request.Scope = models::TokenValues{{token.GetScope()}};
    request.Payload = token.GetExtension();
    request.Audience = models::TokenValues{token.GetAudience()};
    // The refreshed token lives as long as the old one was meant to; without both time claims
    // there is no such lifetime and the access service's default applies.
    const int64_t exp = token.GetExpiry();
    const int64_t iat = token.GetIssuedAt();
    request.ExpiresIn = exp > 0 && iat > 0 && exp > iat ? exp - iat : -1;
    return CreateToken(ctx, request);
  }

  commons::Result<bool> TokenExists(const commons::Context& ctx,
                                    const std::string& tokenId) override {
    auto channel = connection(ctx);
    if (!channel) {
      commons::Error err =
          commons::Errorf("failed to check if token exists, failed to create gRPC client, err [%w]",
                          channel.error());
      logger->Debugf(ctx, "%v", err);
      return commons::Unexpected(std::move(err));
    }
    auto exists = NewGrpcTokenServerChecks(*channel)->TokenExists(ctx, tokenId);
    if (!exists) logger->Debugf(ctx, "%v", exists.error());
    return exists;
  }

  TokenVerificationMetadata& VerificationMetadata() override { return *tokenVerificationMetadata; }

 private:
  commons::Result<std::shared_ptr<grpc::Channel>> connection(const commons::Context& ctx) const {
    if (!channels_) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kUnavailable, "no connection to the access service"));
    }
    return channels_(ctx);
  }

  commons::Result<int64_t> getRevocableExpiryThreshold(const commons::Context& ctx) const {
    if (tokenVerificationMetadata->ShouldBypassServer()) {
      return tokenVerificationMetadata->RevocableExpiryThreshold();
    }
    if (!configService_) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kFailedPrecondition, "no shared-settings service"));
    }
    return configService_->GetSharedConfig(ctx);
  }

  commons::Result<std::string> findRootCertificate(const commons::Context& ctx) const {
    std::string text;
    auto current = accessCreds.Current();
    if (!current) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kFailedPrecondition, "no credentials"));
    }
    auto found = rest::GetBaseClientOrPlain()->Find(
        ctx, current->GetFullUrl(join::EndPointsType::kRootCertificate), *current->GetHttpClient(),
        {}, rest::Into(text).get());
    if (!found) return commons::Unexpected(found.error());
    return text;
  }

  // Concurrent first uses may each fetch; the last one stores. Failures are not kept.
  commons::Result<PublicKey> getOrInitRootPublicKey(const commons::Context& ctx) const {
    if (auto key = tokenVerificationMetadata->AccessPublicKey()) return *key;
    auto text = findRootCertificate(ctx);
    if (!text) return commons::Unexpected(text.error());
    auto key = PublicKeyFromCertificateText(*text);
    if (!key) return commons::Unexpected(key.error());
    tokenVerificationMetadata->SetAccessPublicKey(*key);
    return key;
  }

  commons::Result<models::VerifyResult> verifyToken(const commons::Context& ctx,
                                                    const std::string& token,
                                                    const models::ServiceId& serviceId) const {
    auto threshold = getRevocableExpiryThreshold(ctx);
    if (!threshold) {
      return commons::Unexpected(commons::Errorf(
          "failed verifying token, could not fetch shared config from access, err [%w]",
          threshold.error()));
    }
    auto key = getOrInitRootPublicKey(ctx);
    if (!key) {
      return commons::Unexpected(commons::Errorf(
          "failed verifying token, could not fetch the root public key, err [%w]", key.error()));
    }
    if (tokenVerificationMetadata->ShouldBypassServer()) {
      return VerifyTokenWithKeyWithoutServer(token, *key, serviceId, *threshold);
    }
    auto channel = connection(ctx);
    if (!channel) {
      return commons::Unexpected(commons::Errorf(
          "failed verifying token, failed to create gRPC client, err [%w]", channel.error()));
    }
    auto server = NewGrpcTokenServerChecks(std::move(*channel));
    return VerifyTokenWithKey(ctx, token, *key, serviceId, *threshold, *server);
  }

  commons::Result<bool> isAdminByUsername(const commons::Context& ctx, const std::string& userName,
                                          const std::vector<std::string>& groups) const {
    if (!acl_) {
      return commons::Unexpected(commons::Error(commons::kinds::kFailedPrecondition,
                                                "no permission service to check administrators"));
    }
    return acl_->IsAdmin(ctx, userName, true, groups);
  }

  commons::Result<TokenResponse> createToken(const commons::Context& ctx,
                                             const TokenRequest& request) const {
    if (auto current = accessCreds.Current(); !current || current->GetAdminToken().empty()) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kFailedPrecondition,
                         "failed to create token, service admin token does not exist"));
    }
    if (!request.Scope) {
      return commons::Unexpected(
          commons::Error(commons::kinds::kInvalidArgument,
                         "failed to create token, no scope in the token request"));
    }
    auto channel = connection(ctx);
    if (!channel) {
      return commons::Unexpected(commons::Errorf(
          "failed to create token, failed to create gRPC client, err [%w]", channel.error()));
    }
    auto stub = tokenpb::TokenResource::NewStub(*channel);

    tokenpb::TokenCreateRefreshRequest message;
    message.set_grant_type(request.GrantType);
    if (!request.RefreshToken.empty())
      message.mutable_refresh_token()->set_value(request.RefreshToken);
    message.set_scope(request.Scope->GetScopesString());
    if (!request.UserName.empty()) message.mutable_username()->set_value(request.UserName);
    if (request.Audience)
      message.mutable_audience()->set_value(request.Audience->GetScopesString());
    if (request.ExpiresIn >= 0) message.mutable_expires_in()->set_value(request.ExpiresIn);
    message.set_refreshable(request.Refreshable);
    if (!request.Payload.empty()) message.mutable_token_extension()->set_value(request.Payload);

    tokenpb::CreatedTokenResponse reply;
    const grpc::Status status = rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
      return stub->CreateOrRefreshToken(&call, message, &reply);
    });
    if (!status.ok()) {
      return commons::Unexpected(commons::Errorf(
          "failed to create token, failed to execute gRPC call CreateOrRefreshToken. The error "
          "is: %w",
          rpc::FromGrpcStatus(status, ctx).error()));
    }
    TokenResponse response;
    response.TokenValue = reply.access_token();
    if (reply.has_refresh_token()) response.RefreshToken = reply.refresh_token().value();
    response.ExpiresIn = reply.expires_in();
    response.Scope.values = {reply.scope()};
    response.TokenType = reply.token_type();
    return response;
  }

  // Read at each call: a rejoin replaces the admin token.
  const join::CredentialsSource accessCreds;
  const GrpcChannelSource channels_;
  const TokenVerificationMetadataPtr tokenVerificationMetadata;
  const std::shared_ptr<system::ConfigService> configService_;
  const std::shared_ptr<AdminAcl> acl_;
  const logging::LoggerPtr logger;
};

utils::ProcessSlot<AccessTokenService>& tokenInstance() {
  static auto* slot = new utils::ProcessSlot<AccessTokenService>;
  return *slot;
}

utils::ProcessSlot<SlimTokenService>& permissionLessTokenInstance() {
  static auto* slot = new utils::ProcessSlot<SlimTokenService>;
  return *slot;
}

}  // namespace

std::shared_ptr<AccessTokenService> NewAccessTokenService(
    join::CredentialsSource credentials, GrpcChannelSource channels,
    std::shared_ptr<system::ConfigService> configService, std::shared_ptr<AdminAcl> acl) {
  return tokenInstance().GetOrCreate([&] {
    return std::make_shared<AccessTokenServiceImpl>(
        std::move(credentials), std::make_shared<TokenVerificationMetadata>(), std::move(channels),
        std::move(configService), std::move(acl));
  });
}

std::shared_ptr<SlimTokenService> NewPermissionLessAccessTokenService(
    join::CredentialsSource credentials, TokenVerificationMetadataPtr metadata,
    GrpcChannelSource channels, std::shared_ptr<system::ConfigService> configService) {
  return permissionLessTokenInstance().GetOrCreate([&] {
    return std::make_shared<AccessTokenServiceImpl>(std::move(credentials), std::move(metadata),
                                                    std::move(channels), std::move(configService),
                                                    nullptr);
  });
}

std::shared_ptr<AccessTokenService> CurrentAccessTokenService() { return tokenInstance().Get(); }

void ResetTokenServices() {
  tokenInstance().Reset();
  permissionLessTokenInstance().Reset();
}

}  // namespace access_client::tokens
