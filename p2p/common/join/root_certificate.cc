#include "p2p/common/join/root_certificate.h"

#include <openssl/x509.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/join/join_key.h"

namespace p2p::common::join {
namespace {

namespace jws = commons::crypto::jws;

commons::Error ValidationFailed(std::optional<commons::Error> cause) {
  return commons::Error(commons::kinds::kUnauthenticated, "token validation failed",
                        std::move(cause));
}

// Why the time claim `name` does not hold at `now`, or nothing when it holds or is absent.
std::optional<commons::Error> CheckTimeClaim(const nlohmann::json& claims, const char* name,
                                             int64_t now) {
  const auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->is_number()) return commons::Errorf("claim %s is not a number", name);
  const double at = it->get<double>();
  const bool holds = std::string_view(name) == "exp" ? static_cast<double>(now) <= at
                                                     : static_cast<double>(now) >= at;
  if (holds) return std::nullopt;
  return commons::Errorf("claim %s (%v) does not hold at %d", name, at, now);
}

}  // namespace

commons::Status VerifyApproveToken(std::string_view token, const jws::HmacSecret& hmacKey,
                                   int64_t nowSeconds) {
  jws::ParseResult parsed = jws::Parse(token, hmacKey);
  // Not a token, or a bad signature: the token module's own error.
  if (!parsed.Valid()) return commons::Unexpected(*parsed.error);
  const nlohmann::json& claims = *parsed.token->claims;
  for (const char* name : {"exp", "iat", "nbf"}) {
    if (auto bad = CheckTimeClaim(claims, name, nowSeconds)) {
      return commons::Unexpected(ValidationFailed(std::move(bad)));
    }
  }
  return {};
}

commons::Result<std::string> CreateApproveToken(std::string_view joinKey, int64_t nowSeconds) {
  return join::CreateTokenWithSignedPayload(
      join::CertificateClaims{.ExpiresAt = nowSeconds + kApproveTokenLifetime.count(),
                              .IssuedAt = nowSeconds - kApproveTokenClockSkew.count()},
      joinKey);
}

commons::Status VerifyApproveTokenWithJoinKey(const commons::Context& ctx, std::string_view token,
                                              std::string_view joinKey, int64_t nowSeconds) {
  auto key = join::GetPaddedJoinKey(ctx, joinKey);
  if (!key) return commons::Unexpected(key.error());
  return VerifyApproveToken(token, jws::HmacSecret(std::move(*key)), nowSeconds);
}

commons::Result<std::string> CreateAnswerToken(std::string_view der, std::string_view joinKey,
                                               int64_t nowMillis,
                                               std::chrono::milliseconds lifetime) {
  return join::CreateTokenWithSignedPayload(
      join::CertificateClaims{.ExpiresAt = nowMillis + lifetime.count(),
                                  .IssuedAt = nowMillis,
                                  .Certificate = EncodeCertificate(der)},
      joinKey);
}

tl::expected<std::string, AnswerFailure> OpenAnswerToken(const commons::Context& ctx,
                                                         std::string_view token,
                                                         std::string_view joinKey) {
  auto fail = [](AnswerStep step, commons::Error error) {
    return tl::unexpected<AnswerFailure>(AnswerFailure{step, std::move(error)});
  };
  auto key = join::GetPaddedJoinKey(ctx, joinKey);
  if (!key) return fail(AnswerStep::kExtract, key.error());
  auto claims = join::ExtractClaimsFromToken(token, *key);
  if (!claims) return fail(AnswerStep::kExtract, claims.error());
  auto der = DecodeCertificate(claims->Certificate);
  if (!der) return fail(AnswerStep::kDecode, der.error());
  if (auto parsed = ParseCertificate(*der); !parsed) {
    return fail(AnswerStep::kParse, parsed.error());
  }
  return std::move(*der);
}

std::string EncodeCertificate(std::string_view der) {
  return commons::crypto::primitives::Base64StdEncode(der);
}

commons::Result<std::string> DecodeCertificate(std::string_view publicKeyText) {
  return commons::crypto::primitives::Base64StdDecode(publicKeyText);
}

commons::Status ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "not a DER-encoded X.509 certificate"));
  }
  return {};
}

}  // namespace p2p::common::join
