#include "standins/depotry/sim_tokens.h"

#include <cmath>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace standins::depotry {
namespace {

namespace primitives = commons::crypto::primitives;
using common::Json;

commons::Status ReadText(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
    return commons::Unexpected(commons::Errorf("%s must be a text that is not empty", key));
  }
  *out = it->get<std::string>();
  return {};
}

commons::Status ReadExpiry(const Json& j, int64_t* out) {
  auto it = j.find("expiresIn");
  if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 ||
      it->get<int64_t>() > int64_t{10} * 365 * 24 * 3600) {
    return commons::Unexpected(commons::Errorf("expiresIn must be a positive number of seconds"));
  }
  *out = it->get<int64_t>();
  return {};
}

}  // namespace

commons::Result<PathTokenRequest> ParsePathTokenRequest(std::string_view body) {
  auto j = common::ParseObject(body);
  if (!j) return commons::Unexpected(j.error());
  PathTokenRequest r;
  for (auto st : {common::CheckKeys(*j, "token request", {"path", "expiresIn"}),
                  ReadText(*j, "path", &r.path), ReadExpiry(*j, &r.expires_in)}) {
    if (!st) return commons::Unexpected(st.error());
  }
  return r;
}

commons::Result<FilenameTokenRequest> ParseFilenameTokenRequest(std::string_view body) {
  auto j = common::ParseObject(body);
  if (!j) return commons::Unexpected(j.error());
  FilenameTokenRequest r;
  for (auto st : {common::CheckKeys(*j, "token request", {"repoKey", "filename", "expiresIn"}),
                  ReadText(*j, "repoKey", &r.repo_key), ReadText(*j, "filename", &r.filename),
                  ReadExpiry(*j, &r.expires_in)}) {
    if (!st) return commons::Unexpected(st.error());
  }
  return r;
}

commons::Result<std::unique_ptr<DownloadTokens>> DownloadTokens::New(const std::string& key_file) {
  auto signer = key_file.empty() ? common::TokenSigner::Generate("depotry-sim token signing")
                                 : common::TokenSigner::FromPemFile(key_file, "depotry-sim token signing");
  if (!signer) return commons::Unexpected(signer.error());
  return std::unique_ptr<DownloadTokens>(new DownloadTokens(std::move(*signer)));
}

std::optional<std::string> DownloadTokens::Caller(std::string_view authorization,
                                                  std::string_view sim_token,
                                                  std::string_view user, int64_t now_s) const {
  if (authorization.starts_with("Basic ")) {
    auto decoded = primitives::Base64StdDecode(authorization.substr(6));
    if (!decoded || user.empty() || *decoded != user) return std::nullopt;
    return std::string(user.substr(0, user.find(':')));
  }
  if (!authorization.starts_with("Bearer ")) return std::nullopt;
  const std::string_view bearer = authorization.substr(7);
  if (bearer == sim_token) return "admin";
  auto claims = signer_->VerifiedClaims(bearer);
  if (!claims) return std::nullopt;
  if (auto exp = claims->find("exp"); exp != claims->end()) {
    if (!exp->is_number() || std::trunc(exp->get<double>()) <= static_cast<double>(now_s)) {
      return std::nullopt;
    }
  }
  if (!common::AudienceAdmits(*claims, "tvdep", "*")) return std::nullopt;
  auto sub = claims->find("sub");
  return sub != claims->end() && sub->is_string() ? sub->get<std::string>() : std::string();
}

commons::Result<std::string> DownloadTokens::Mint(std::string_view subject, std::string_view path,
                                                  int64_t expires_in, int64_t now_s) const {
  return Mint(subject, std::vector<std::string>{std::string(path)}, expires_in, now_s);
}

commons::Result<std::string> DownloadTokens::Mint(std::string_view subject,
                                                  const std::vector<std::string>& paths,
                                                  int64_t expires_in, int64_t now_s) const {
  std::string scope;
  for (const std::string& path : paths) {
    scope += "path.checksum:" + primitives::Sha1Hex(path) + ":read ";
  }
  scope += "api:*";
  auto jti = primitives::RandomBytes(18);
  if (!jti) return commons::Unexpected(jti.error());
  Json claims;
  claims["sub"] = subject;
  claims["aud"] = Json::array({"tvdep@*"});
  claims["scp"] = scope;
  claims["iat"] = now_s;
  claims["exp"] = now_s + expires_in;
  claims["jti"] = primitives::Base64UrlEncode(*jti, /*padded=*/false);
  return signer_->SignRs256(claims);
}

}  // namespace standins::depotry
