#include "standins/platform/authority.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/stringutil/stringutil.h"
#include "standins/common/jws.h"

namespace standins::platform {

namespace primitives = commons::crypto::primitives;
using common::AudienceAdmits;
using commons::stringutil::Split;
using commons::stringutil::TrimSpace;

namespace {

constexpr int kRsaBits = 2048;
constexpr int64_t kDefaultTokenLife = 3600;
constexpr size_t kJoinBlock = 32;

commons::Error Refused(const commons::ErrorKind& kind, std::string message) {
  return commons::Error(kind, std::move(message));
}

bool IdChars(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

bool IsRsaAlg(std::string_view alg) {
  return alg == "RS256" || alg == "RS384" || alg == "RS512" || alg == "PS256" || alg == "PS384" ||
         alg == "PS512";
}
bool IsHmacAlg(std::string_view alg) { return alg == "HS256" || alg == "HS384" || alg == "HS512"; }

// The scope text of a user token: the user marker and, when groups are given, a quoted group
// clause.
commons::Result<std::string> UserScope(const std::vector<std::string>& groups) {
  std::string scope = "applied-permissions/user";
  if (groups.empty()) return scope;
  std::string list;
  for (const auto& g : groups) {
    if (g.empty() || g.find_first_of("\",") != std::string::npos) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "group name %q cannot go into a scope", g));
    }
    if (!list.empty()) list += ',';
    list += g;
  }
  return scope + " applied-permissions/groups:\"" + list + "\"";
}

}  // namespace

commons::Result<std::string> DecodeJoinKey(std::string_view hex) {
  auto key = primitives::HexDecode(TrimSpace(hex));
  if (!key) return commons::Unexpected(commons::Errorf("join key is not hexadecimal"));
  if (key->empty()) return commons::Unexpected(commons::Errorf("join key is empty"));
  return key;
}

std::string PadJoinKey(std::string_view key) {
  std::string padded(key);
  const size_t pad = key.empty() ? kJoinBlock : (kJoinBlock - key.size() % kJoinBlock) % kJoinBlock;
  padded.append(pad, static_cast<char>(pad));
  return padded;
}

std::string JoinKeyId(std::string_view key) { return primitives::Sha256Hex(key).substr(0, 6); }

bool ValidServiceId(std::string_view id) {
  const auto parts = Split(id, "@");
  return parts.size() == 2 && IdChars(parts[0]) && IdChars(parts[1]);
}

commons::Result<std::unique_ptr<TokenAuthority>> TokenAuthority::New(
    std::string join_key, const std::string& token_key_file) {
  std::unique_ptr<TokenAuthority> a(new TokenAuthority());
  a->join_signing_key_ = PadJoinKey(join_key);
  a->join_key_id_ = JoinKeyId(join_key);
  a->join_key_ = std::move(join_key);

  auto signer = token_key_file.empty()
                    ? common::TokenSigner::Generate("platform-sim token signing")
                    : common::TokenSigner::FromPemFile(token_key_file, "platform-sim token signing");
  if (!signer) return commons::Unexpected(signer.error());
  a->signer_ = std::move(*signer);
  auto ca = common::TestCa::Generate("platform-sim test CA");
  if (!ca) return commons::Unexpected(ca.error());
  a->ca_ = std::move(*ca);
  return a;
}

commons::Result<std::string> TokenAuthority::NewId() const {
  auto bytes = primitives::RandomBytes(24);
  if (!bytes) return commons::Unexpected(bytes.error());
  return primitives::Base64UrlEncode(*bytes, /*padded=*/false);
}

commons::Result<JoinGrant> TokenAuthority::Join(std::string_view token, int64_t now_ms) {
  const auto& kUnauth = commons::kinds::kUnauthenticated;
  auto jws = common::ParseCompact(token);
  if (!jws) return commons::Unexpected(Refused(kUnauth, "join token is malformed: " + jws.error().message()));
  if (jws->alg != "HS256") {
    return commons::Unexpected(
        Refused(kUnauth, commons::Sprintf("join token algorithm %q is not accepted", jws->alg)));
  }
  auto kid = jws->header.find("kid");
  if (kid == jws->header.end() || !kid->is_string() || kid->get<std::string>() != join_key_id_) {
    return commons::Unexpected(Refused(kUnauth, "join token key id is not the installation's"));
  }
  if (!common::VerifyHs256(*jws, join_signing_key_)) {
    return commons::Unexpected(Refused(kUnauth, "join token signature is invalid"));
  }
  const Json& claims = jws->claims;
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) {
    return commons::Unexpected(Refused(kUnauth, "join token has no expiry"));
  }
  if (exp->get<double>() <= static_cast<double>(now_ms)) {
    return commons::Unexpected(Refused(kUnauth, "join token expired"));
  }
  JoinGrant grant;
  auto service = claims.find("service_id");
  if (service != claims.end() && service->is_string()) grant.service_id = service->get<std::string>();
  if (!ValidServiceId(grant.service_id)) {
    return commons::Unexpected(Refused(
        kUnauth, commons::Sprintf("join token service id %q is invalid", grant.service_id)));
  }
  if (auto node = claims.find("node_id"); node != claims.end()) {
    if (!node->is_string()) return commons::Unexpected(Refused(kUnauth, "join token node id is not a text"));
    grant.node_id = node->get<std::string>();
  }
  auto id = NewId();
  if (!id) return commons::Unexpected(id.error());
  grant.admin_token = std::move(*id);
  std::lock_guard lock(mu_);
  admin_tokens_[grant.admin_token] = grant;
  return grant;
}

bool TokenAuthority::AdminTokenLive(std::string_view token) const {
  std::lock_guard lock(mu_);
  return !token.empty() && admin_tokens_.find(token) != admin_tokens_.end();
}

void TokenAuthority::InvalidateAdminTokens() {
  std::lock_guard lock(mu_);
  admin_tokens_.clear();
}

commons::Result<CreatedToken> TokenAuthority::Create(const TokenRequest& request, int64_t now_s) {
  const auto& kBad = commons::kinds::kInvalidArgument;
  if (request.grant_type.empty()) return commons::Unexpected(Refused(kBad, "grant_type is required"));
  if (request.expires_in && *request.expires_in < 0) {
    return commons::Unexpected(Refused(kBad, "expires_in is negative"));
  }
  if (request.expires_in && *request.expires_in > INT64_MAX - now_s) {
    return commons::Unexpected(Refused(kBad, "expires_in is too large"));
  }
  if (request.grant_type == "refresh_token") {
    std::lock_guard lock(mu_);
    auto it = request.refresh_token ? refresh_tokens_.find(*request.refresh_token)
                                    : refresh_tokens_.end();
    if (it == refresh_tokens_.end()) return commons::Unexpected(Refused(kBad, "unknown refresh token"));
    refresh_tokens_.erase(it);  // one use each
  }
  auto jti = NewId();
  if (!jti) return commons::Unexpected(jti.error());
  const int64_t life = request.expires_in.value_or(kDefaultTokenLife);
  Json claims;
  claims["iss"] = kIssuer;
  if (request.username) claims["sub"] = *request.username;
  claims["scp"] = request.scope;
  if (request.audience) {
    Json aud = Json::array();
    for (const auto& a : Split(*request.audience, " ")) {
      if (!a.empty()) aud.push_back(a);
    }
    if (!aud.empty()) claims["aud"] = std::move(aud);
  }
  claims["iat"] = now_s;
  if (life > 0) claims["exp"] = now_s + life;
  claims["jti"] = *jti;
  if (request.token_extension) claims["ext"] = *request.token_extension;
  auto token = common::SignCompact(Json{{"alg", "RS256"}, {"typ", "JWT"}}, claims, "RS256",
                                   {.rsa = signer_->key()});
  if (!token) return commons::Unexpected(token.error());

  CreatedToken created{.access_token = std::move(*token),
                       .expires_in = life,
                       .scope = request.scope,
                       .token_type = "Bearer"};
  std::lock_guard lock(mu_);
  if (request.refreshable) {
    auto refresh = NewId();
    if (!refresh) return commons::Unexpected(refresh.error());
    refresh_tokens_.insert(*refresh);
    created.refresh_token = std::move(*refresh);
  }
  issued_[*jti] = false;
  return created;
}

Verdict TokenAuthority::Verify(std::string_view token, std::string_view audience,
                               int64_t now_s) const {
  const auto service = Split(audience, "@");
  if (service.size() != 2) {
    return {false, commons::Sprintf("verify_audience %q is not a service id", std::string(audience))};
  }
  auto jws = common::ParseCompact(token);
  if (!jws) return {false, "token is malformed: " + jws.error().message()};
  if (auto st = common::VerifyRsa(*jws, signer_->key()); !st) return {false, st.error().message()};
  const Json& claims = jws->claims;
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number()) return {false, "exp is not a number"};
    // Compared as a double: a claim beyond the integers' range must not be cast.
    const double at = std::trunc(exp->get<double>());
    if (at > 0 && static_cast<double>(now_s) >= at) {
      return {false, commons::Sprintf("token expired at %d, now %d", static_cast<int64_t>(at), now_s)};
    }
  }
  if (!AudienceAdmits(claims, service[0], service[1])) {
    return {false, commons::Sprintf("no audience of the token admits %q", std::string(audience))};
  }
  auto jti = claims.find("jti");
  if (jti == claims.end() || !jti->is_string() || jti->get<std::string>().empty()) {
    return {false, "token has no id"};
  }
  std::lock_guard lock(mu_);
  auto it = issued_.find(jti->get<std::string>());
  if (it == issued_.end()) return {false, "token was not issued here"};
  if (it->second) return {false, "token is revoked"};
  return {true, ""};
}

bool TokenAuthority::Exists(std::string_view jti) const {
  std::lock_guard lock(mu_);
  auto it = issued_.find(jti);
  return it != issued_.end() && !it->second;
}

bool TokenAuthority::Revoke(std::string_view jti) {
  std::lock_guard lock(mu_);
  auto it = issued_.find(jti);
  if (it == issued_.end()) return false;
  it->second = true;
  return true;
}

commons::Result<EVP_PKEY*> TokenAuthority::OtherKey() {
  std::lock_guard lock(mu_);
  if (!other_key_) {
    auto key = common::GenerateRsaKey(kRsaBits);
    if (!key) return commons::Unexpected(key.error());
    other_key_ = std::move(*key);
  }
  return other_key_.get();
}

commons::Result<Json> TokenAuthority::Mint(const Json& request, int64_t now_s) {
  const auto& kBad = commons::kinds::kInvalidArgument;
  if (auto st = common::CheckKeys(request, "token",
                                  {"preset", "user", "groups", "claims", "key", "secret", "alg",
                                   "issued", "expires_in"});
      !st) {
    return commons::Unexpected(st.error());
  }
  std::string preset, user, key = "sim", secret, alg;
  bool issued = true;
  int64_t expires_in = kDefaultTokenLife;
  std::vector<std::string> groups;
  for (auto st : {common::ReadString(request, "preset", &preset),
                  common::ReadString(request, "user", &user),
                  common::ReadString(request, "key", &key),
                  common::ReadString(request, "secret", &secret),
                  common::ReadString(request, "alg", &alg),
                  common::ReadBool(request, "issued", &issued),
                  common::ReadInt(request, "expires_in", 0, INT64_MAX / 2, &expires_in),
                  common::ReadStrings(request, "groups", &groups)}) {
    if (!st) return commons::Unexpected(st.error());
  }
  auto jti = NewId();
  if (!jti) return commons::Unexpected(jti.error());
  Json claims;
  claims["iss"] = kIssuer;
  if (preset == "admin") {
    claims["scp"] = "applied-permissions/admin";
    claims["aud"] = Json::array({"tvmove@*"});
  } else if (preset == "user") {
    if (user.empty()) return commons::Unexpected(Refused(kBad, "the user preset needs a user"));
    auto scope = UserScope(groups);
    if (!scope) return commons::Unexpected(scope.error());
    claims["sub"] = "users/" + user;
    claims["scp"] = *scope;
    claims["aud"] = Json::array({"tvmove@*"});
  } else if (!preset.empty()) {
    return commons::Unexpected(Refused(kBad, commons::Sprintf("unknown preset %q", preset)));
  }
  claims["iat"] = now_s;
  if (expires_in > 0) claims["exp"] = now_s + expires_in;
  claims["jti"] = *jti;
  if (auto it = request.find("claims"); it != request.end()) {
    if (!it->is_object()) return commons::Unexpected(Refused(kBad, "claims must be an object"));
    for (const auto& [name, value] : it->items()) {
      if (value.is_null()) {
        claims.erase(name);
      } else {
        claims[name] = value;
      }
    }
  }

  common::JwsKey signer;
  std::string sign_alg;
  if (key == "sim" || key == "other") {
    if (key == "sim") {
      signer.rsa = signer_->key();
    } else {
      auto other = OtherKey();
      if (!other) return commons::Unexpected(other.error());
      signer.rsa = *other;
    }
    sign_alg = IsRsaAlg(alg) ? alg : "RS256";
  } else if (key == "hmac") {
    if (!request.contains("secret")) return commons::Unexpected(Refused(kBad, "an hmac key needs a secret"));
    signer.secret = secret;
    sign_alg = IsHmacAlg(alg) ? alg : "HS256";
  } else if (key == "none") {
    sign_alg = "none";
  } else {
    return commons::Unexpected(Refused(kBad, commons::Sprintf("unknown key %q", key)));
  }
  Json header{{"alg", alg.empty() ? sign_alg : alg}, {"typ", "JWT"}};
  auto token = common::SignCompact(header, claims, sign_alg, signer);
  if (!token) return commons::Unexpected(token.error());

  Json reply{{"token", *token}};
  auto id = claims.find("jti");
  if (id != claims.end() && id->is_string()) {
    reply["jti"] = *id;
    if (issued) {
      std::lock_guard lock(mu_);
      issued_[id->get<std::string>()] = false;
    }
  }
  return reply;
}

commons::Result<std::string> TokenAuthority::SignCertificate(std::string_view public_key_b64,
                                                             std::string_view subject) const {
  return ca_->SignCertificate(public_key_b64, subject);
}

}  // namespace standins::platform
