#include "p2p/common/authentication/auth_service.h"

#include <map>
#include <string>

#include "access/client/traceid_appender/call_metadata.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/stringutil/stringutil.h"
#include "p2p/common/errors/http_errors.h"

namespace p2p::common::authentication {
namespace {

namespace appender = access_client::traceid_appender;
namespace stringutil = commons::stringutil;

constexpr std::string_view kApiSuffix = " api:*";
constexpr std::string_view kChecksumPrefix = "path.checksum:";
constexpr std::string_view kReadSuffix = ":read";

commons::Error Refusal(const commons::Error& why) { return errors::UnauthorizedError(why); }

}  // namespace

commons::Result<std::string> AuthService::VerifiedClaim(const commons::Context& ctx,
                                                        std::string_view key,
                                                        const char* serviceType,
                                                        const char* claim) {
  if (appender::IncomingMetadata(ctx) == nullptr) {
    return commons::Unexpected(Refusal(commons::Errorf("couldn't read metadata from context.")));
  }
  const auto values = appender::IncomingValues(ctx, key);
  if (values.empty() || values.front().empty()) {
    return commons::Unexpected(Refusal(commons::Errorf("no token attached to request")));
  }
  auto result = tokenService_->VerifyToken(ctx, values.front(),
                                           access_client::models::ServiceId{serviceType, ""});
  if (!result) {
    return commons::Unexpected(Refusal(commons::Errorf("error parsing token %+v", result.error())));
  }
  if (result->IsInvalid()) {
    logger_->Warningfc(ctx, "Token is invalid: %v", *result->VerificationError);
    return commons::Unexpected(Refusal(commons::Errorf("token is invalid")));
  }
  if (!result->Token) return std::string();
  return std::string_view(claim) == "scp" ? result->Token->GetScope()
                                          : result->Token->GetSubject();
}

commons::Status AuthService::AssertDownloadPathMatchToken(const commons::Context& ctx,
                                                          std::string_view path) {
  auto scope = VerifiedClaim(ctx, kUserAuthKey, "tvdep", "scp");
  if (!scope) return commons::Unexpected(scope.error());
  const std::string_view rest = stringutil::TrimSuffix(*scope, kApiSuffix);
  const std::string expected = commons::crypto::primitives::Sha1Hex(path);
  std::string listed;
  for (const std::string& part : stringutil::Split(rest, " ")) {
    const std::string_view entry =
        stringutil::TrimSuffix(stringutil::TrimPrefix(part, kChecksumPrefix), kReadSuffix);
    if (entry == expected) return {};
    listed += ' ';
    listed += entry;
  }
  return commons::Unexpected(Refusal(commons::Errorf(
      "token path checksum: %s, request path checksum: %s", listed, expected)));
}

commons::Status AuthService::AssertPeerSystemToken(const commons::Context& ctx,
                                                   std::string_view peerAddress) {
  auto subject = VerifiedClaim(ctx, kSystemAuthKey, "tvmove", "sub");
  if (!subject) return commons::Unexpected(subject.error());
  const std::string_view peer = stringutil::TrimPrefix(*subject, "peer/");
  if (peer == peerAddress) return {};
  return commons::Unexpected(Refusal(commons::Errorf(
      "token peer url: %s, request peer url: %s", peer, peerAddress)));
}

CommonAuthServicePtr NewCommonAuthService(const LoggerBearer& bearer,
                                          TokenVerifierPtr tokenService) {
  return std::make_shared<AuthService>(std::move(tokenService), bearer.GetLogger("auth_client"));
}

commons::Context ExtractAndAppendToOutgoingContext(const commons::Context& source,
                                                   const commons::Context& target,
                                                   std::string_view key) {
  const auto values = appender::IncomingValues(source, key);
  if (values.empty()) return target;
  return appender::AppendToOutgoingContext(target, key, values.front());
}

commons::Context RefreshOutgoingMetadata(const commons::Context& ctx) {
  commons::Context out = ExtractAndAppendToOutgoingContext(ctx, ctx, kSystemAuthKey);
  return ExtractAndAppendToOutgoingContext(ctx, out, kUserAuthKey);
}

commons::Context ExtractAndAppendToIncomingContext(const commons::Context& ctx,
                                                   std::initializer_list<std::string_view> keys) {
  const appender::Metadata outgoing = appender::OutgoingMetadata(ctx);
  if (outgoing.empty()) return ctx;
  appender::MetadataMap incoming;
  for (std::string_view key : keys) {
    const std::string lowered = stringutil::ToLowerAscii(key);
    for (const auto& [k, v] : outgoing) {
      if (k == lowered) incoming.emplace(std::string(key), v);
    }
  }
  return appender::WithIncomingMetadata(ctx, incoming);
}

}  // namespace p2p::common::authentication
