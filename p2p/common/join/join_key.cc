#include "p2p/common/join/join_key.h"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "access/client/utils/time.h"
#include "commons/base/format.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"
#include "commons/log/logger.h"

namespace p2p::common::join {
namespace {

namespace jws = commons::crypto::jws;
using Json = nlohmann::json;

constexpr size_t kBlock = access_client::join::MinBytesLength;

commons::Error EmptyKey() {
  return commons::Errorf(commons::kinds::kInvalidArgument, "join key is empty");
}

commons::Status ReadInt(const Json& claims, const char* name, int64_t* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return commons::Unexpected(commons::Errorf("claim %q is out of range", name));
    }
    *out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Whole numbers written with an exponent still read; fractions and overflows do not.
    if (std::trunc(v) == v && v >= -9.2e18 && v <= 9.2e18) {
      *out = static_cast<int64_t>(v);
      return {};
    }
  }
  return commons::Unexpected(commons::Errorf("claim %q is not an integer", name));
}

commons::Status ReadText(const Json& claims, const char* name, std::string* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_string()) return commons::Unexpected(commons::Errorf("claim %q is not a text", name));
  *out = it->get<std::string>();
  return {};
}

// The verified claims object of a token signed with `key`.
commons::Result<std::shared_ptr<const Json>> VerifiedClaims(std::string_view token,
                                                            std::string_view key) {
  if (key.empty()) return commons::Unexpected(EmptyKey());
  jws::ParseResult parsed = jws::Parse(token, jws::HmacSecret(std::string(key)));
  if (parsed.error) return commons::Unexpected(*parsed.error);
  if (!parsed.token) return commons::Unexpected(commons::Errorf("Root ca is not valid"));
  return parsed.token->claims;
}

}  // namespace

std::string CertificateClaims::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (ExpiresAt != 0) j["exp"] = ExpiresAt;
  if (IssuedAt != 0) j["iat"] = IssuedAt;
  if (!Certificate.empty()) j["public_key"] = Certificate;
  if (!SubjectIpOrDns.empty()) j["subject_ip_or_dns"] = SubjectIpOrDns;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string GenerateJoinKey() {
  auto bytes = commons::crypto::primitives::RandomBytes(16);
  if (!bytes || bytes->size() != 16) {
    commons::log::DefaultLogger()->Fatalfc(commons::Context::Background(),
                                           "failed to generate test key");
    std::abort();  // Fatalfc does not return
  }
  return commons::crypto::primitives::HexEncode(*bytes);
}

commons::Result<std::string> SignClaimsJson(std::string_view claimsJson,
                                            std::string_view joinKey) {
  if (joinKey.empty()) return commons::Unexpected(EmptyKey());
  return access_client::join::SignWithJoinKey(claimsJson, joinKey);
}

std::string Pkcs7(std::string_view bytes) {
  const size_t pad = kBlock - bytes.size() % kBlock;
  std::string out(bytes);
  out.append(pad, static_cast<char>(pad));
  return out;
}

commons::Result<std::string> GetPaddedJoinKey(const commons::Context&, std::string_view joinKey) {
  if (joinKey.empty()) return commons::Unexpected(EmptyKey());
  return access_client::join::GetSigningKey(joinKey);
}

commons::Result<CertificateClaims> ExtractClaimsFromToken(std::string_view token,
                                                          std::string_view key) {
  auto claims = VerifiedClaims(token, key);
  if (!claims) return commons::Unexpected(claims.error());
  CertificateClaims out;
  const Json& c = **claims;
  for (auto st : {ReadInt(c, "exp", &out.ExpiresAt), ReadInt(c, "iat", &out.IssuedAt),
                  ReadText(c, "public_key", &out.Certificate),
                  ReadText(c, "subject_ip_or_dns", &out.SubjectIpOrDns)}) {
    if (!st) return commons::Unexpected(st.error());
  }
  return out;
}

commons::Result<JoinClaims> ExtractJoinClaimsFromToken(std::string_view token,
                                                       std::string_view key) {
  auto claims = VerifiedClaims(token, key);
  if (!claims) return commons::Unexpected(claims.error());
  JoinClaims out;
  const Json& c = **claims;
  for (auto st : {ReadInt(c, "exp", &out.ExpiresAt), ReadText(c, "jti", &out.Id),
                  ReadInt(c, "iat", &out.IssuedAt), ReadText(c, "iss", &out.Issuer),
                  ReadText(c, "node_id", &out.NodeId),
                  ReadText(c, "service_id", &out.ServiceId)}) {
    if (!st) return commons::Unexpected(st.error());
  }
  return out;
}

commons::Status VerifyNotOutOfDate(const JoinClaims& claims, const MillisClock& now) {
  const int64_t at = now ? now() : access_client::utils::NowUTCMillis();
  if (claims.ExpiresAt > at) return {};
  return commons::Unexpected(commons::Errorf("token expires at %d but verification faild at %d",
                                             claims.ExpiresAt, at));
}

}  // namespace p2p::common::join
