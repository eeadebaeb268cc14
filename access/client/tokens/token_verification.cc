#include "access/client/tokens/token_verification.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/client/utils/time.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace access_client::tokens {

namespace jws = commons::crypto::jws;

std::string String(VerificationErrorTypes type) {
  switch (type) {
    case VerificationErrorTypes::None:
      return "None";
    case VerificationErrorTypes::InvalidToken:
      return "InvalidToken";
    case VerificationErrorTypes::Expired:
      return "Expired";
    case VerificationErrorTypes::InvalidSignature:
      return "InvalidSignature";
    case VerificationErrorTypes::InvalidAudience:
      return "InvalidAudience";
    case VerificationErrorTypes::Revoked:
      return "Revoked";
  }
  return std::to_string(static_cast<int>(type));
}

std::string VerificationError::Error() const {
  return commons::Sprintf("verification error - type [%s] message [%s]", String(ErrType), Message);
}

std::string AccessServerTokenVerificationError::Error() const {
  return commons::Sprintf("Access Server Error - previous err type [%s] server error [%s]",
                          String(AccessClientError), Message);
}

commons::Error ToError(VerificationError err) {
  std::string text = err.Error();
  return commons::Error(kVerificationError, std::move(text)).WithPayload(std::move(err));
}

commons::Error ToError(AccessServerTokenVerificationError err) {
  std::string text = err.Error();
  return commons::Error(kVerificationError, std::move(text)).WithPayload(std::move(err));
}

const VerificationError* FindVerificationError(const commons::Error& err) {
  return err.FindPayload<VerificationError>();
}

const AccessServerTokenVerificationError* FindAccessServerError(const commons::Error& err) {
  return err.FindPayload<AccessServerTokenVerificationError>();
}

TokenVerificationMetadata::TokenVerificationMetadata(std::optional<PublicKey> key,
                                                     int64_t revocableExpiryThreshold,
                                                     bool shouldBypassServer)
    : threshold_(revocableExpiryThreshold), bypass_(shouldBypassServer) {
  if (key) SetAccessPublicKey(std::move(*key));
}

std::shared_ptr<const PublicKey> TokenVerificationMetadata::AccessPublicKey() const {
  std::lock_guard lock(mu_);
  return key_;
}

void TokenVerificationMetadata::SetAccessPublicKey(PublicKey key) {
  auto published = std::make_shared<const PublicKey>(std::move(key));
  std::lock_guard lock(mu_);
  key_ = std::move(published);
}

void TokenVerificationMetadata::ClearAccessPublicKey() {
  std::shared_ptr<const PublicKey> old;
  std::lock_guard lock(mu_);
  old.swap(key_);
}

namespace {

constexpr const char* kNotSupported =
    "token verification with server is not supported in this flow";

class OfflineTokenServerChecksImpl final : public TokenServerChecks {
 public:
  commons::Status VerifyTokenWithServer(const commons::Context&, const std::string&,
                                        const models::ServiceId&) override {
    return commons::Unexpected(commons::Error(commons::kinds::kUnimplemented, kNotSupported));
  }
  commons::Result<bool> TokenExists(const commons::Context&, const std::string&) override {
    return commons::Unexpected(commons::Error(commons::kinds::kUnimplemented, kNotSupported));
  }
  commons::Status VerifyNotRevoked(const commons::Context&,
                                   const models::JwtAccessToken&) override {
    return commons::Unexpected(commons::Error(commons::kinds::kUnimplemented, kNotSupported));
  }
};

models::VerifyResult Refused(VerificationErrorTypes type, std::string message) {
  return {.Token = std::nullopt,
          .VerificationError = ToError(VerificationError{std::move(message), type})};
}

models::VerifyResult RefusedByServer(VerificationErrorTypes type, const commons::Error& cause) {
  return {.Token = std::nullopt,
          .VerificationError = ToError(AccessServerTokenVerificationError{cause.message(), type})};
}

models::VerifyResult Valid(models::JwtAccessToken token) {
  return {.Token = std::move(token), .VerificationError = std::nullopt};
}

bool isInvalidSignatureError(const commons::Error& err) { return err.Is(jws::kBadSignature); }

bool RevocabilityByTokenFlag(const std::string& ext) {
  if (ext.empty()) return false;
  nlohmann::json flags = nlohmann::json::parse(ext, nullptr, /*allow_exceptions=*/false);
  if (!flags.is_object()) return false;
  auto it = flags.find("revocable");
  return it != flags.end() && it->is_boolean() && it->get<bool>();
}

bool RevocabilityByExpiry(int64_t exp, int64_t iat, int64_t threshold) {
  if (exp == 0) return true;
  // Claims come from outside: a lifetime beyond the integers' range counts as the longest.
  int64_t lifetime = 0;
  if (__builtin_sub_overflow(exp, iat, &lifetime)) lifetime = exp > iat ? INT64_MAX : INT64_MIN;
  return threshold >= 0 && lifetime >= threshold;
}

}  // namespace

// An empty token id is a token that does not exist: no call is made.
commons::Status TokenServerChecks::VerifyNotRevoked(const commons::Context& ctx,
                                                    const models::JwtAccessToken& token) {
  const std::string tokenId = token.GetTokenId();
  bool exists = false;
  if (!tokenId.empty()) {
    auto answer = TokenExists(ctx, tokenId);
    if (!answer) {
      return commons::Unexpected(commons::Errorf(
          commons::kinds::kUnauthenticated,
          "failed to verify the token with the access server, err [%s]", answer.error().message()));
    }
    exists = *answer;
  }
  if (!exists) {
    return commons::Unexpected(commons::Error(commons::kinds::kUnauthenticated, "token revoked"));
  }
  return {};
}

TokenServerChecks& OfflineTokenServerChecks() {
  static OfflineTokenServerChecksImpl offline;
  return offline;
}

std::pair<std::optional<models::JwtAccessToken>, std::optional<commons::Error>> ParseTokenWithKey(
    const PublicKey& key, std::string_view token) {
  jws::ParseResult parsed = jws::Parse(token, key);
  if (!parsed.token) return {std::nullopt, parsed.error};
  auto accessToken = models::NewAccessToken(&*parsed.token);
  if (!accessToken) return {std::nullopt, accessToken.error()};
  return {std::move(*accessToken), parsed.error};
}

bool VerifyTokenAudience(const models::JwtAccessToken& token, const models::ServiceId& serviceId) {
  for (const std::string& raw : token.GetAudience()) {
    const size_t first = raw.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) continue;
    const size_t last = raw.find_last_not_of(" \t\n\v\f\r");
    const std::string_view entry = std::string_view(raw).substr(first, last - first + 1);
    if (entry == "*") return true;
    const size_t at = entry.find('@');
    if (at == std::string_view::npos || entry.find('@', at + 1) != std::string_view::npos) continue;
    const std::string_view type = entry.substr(0, at);
    const std::string_view instance = entry.substr(at + 1);
    if ((type == serviceId.ServiceType || type == "*") &&
        (instance == serviceId.InstanceId || instance == "*")) {
      return true;
    }
  }
  return false;
}

bool IsTokenRevocable(int64_t exp, int64_t iat, const std::string& ext, int64_t threshold) {
  return RevocabilityByTokenFlag(ext) || RevocabilityByExpiry(exp, iat, threshold);
}

models::VerifyResult VerifyTokenWithKeyAt(const commons::Context& ctx, const std::string& token,
                                          const PublicKey& key, const models::ServiceId& serviceId,
                                          int64_t threshold, TokenServerChecks& server,
                                          int64_t nowSeconds) {
  auto [parsed, parseError] = ParseTokenWithKey(key, token);
  const bool badSignature = parseError && isInvalidSignatureError(*parseError);
  if (!parsed || (parseError && !badSignature)) {
    return Refused(VerificationErrorTypes::InvalidToken,
                   parseError ? parseError->message() : std::string("token did not parse"));
  }

  // The time claims first, whatever the signature: a token outside its time is refused without
  // asking anyone.
  const int64_t exp = parsed->GetExpiry();
  if (auto outside = models::AccessClaims(parsed->ClaimsSet()).Valid(nowSeconds)) {
    if ((outside->Errors & models::kValidationErrorExpired) != 0) {
      return Refused(
          VerificationErrorTypes::Expired,
          commons::Sprintf("token expired, token expiry [%v] curTime [%v]", exp, nowSeconds));
    }
    return Refused(VerificationErrorTypes::InvalidToken, outside->Text);
  }

  if (badSignature) {
    if (auto st = server.VerifyTokenWithServer(ctx, token, serviceId); !st) {
      return RefusedByServer(VerificationErrorTypes::InvalidSignature, st.error());
    }
    return Valid(std::move(*parsed));
  }

  if (!VerifyTokenAudience(*parsed, serviceId)) {
    if (auto st = server.VerifyTokenWithServer(ctx, token, serviceId); !st) {
      return RefusedByServer(VerificationErrorTypes::InvalidAudience, st.error());
    }
    return Valid(std::move(*parsed));
  }

  if (IsTokenRevocable(exp, parsed->GetIssuedAt(), parsed->GetExtension(), threshold)) {
    if (auto st = server.VerifyNotRevoked(ctx, *parsed); !st) {
      return Refused(VerificationErrorTypes::Revoked, st.error().message());
    }
  }
  return Valid(std::move(*parsed));
}

models::VerifyResult VerifyTokenWithKey(const commons::Context& ctx, const std::string& token,
                                        const PublicKey& key, const models::ServiceId& serviceId,
                                        int64_t threshold, TokenServerChecks& server) {
  return VerifyTokenWithKeyAt(ctx, token, key, serviceId, threshold, server,
                              utils::NowUTCSeconds());
}

models::VerifyResult VerifyTokenWithKeyWithoutServer(const std::string& token, const PublicKey& key,
                                                     const models::ServiceId& serviceId,
                                                     int64_t threshold) {
  return VerifyTokenWithKeyAt(commons::Context::Background(), token, key, serviceId, threshold,
                              OfflineTokenServerChecks(), utils::NowUTCSeconds());
}

commons::Result<PublicKey> PublicKeyFromCertificateText(std::string_view base64Der) {
  auto der = commons::crypto::primitives::Base64StdDecode(base64Der);
  if (!der) return commons::Unexpected(der.error());
  return jws::PublicKeyFromCertificateDer(*der);
}

}  // namespace access_client::tokens
