#include "standins/common/jws.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "standins/common/pki.h"

namespace standins::common {

namespace primitives = commons::crypto::primitives;

namespace {

struct Algorithm {
  enum Family { kRsa, kPss, kEcdsa, kHmac, kNone } family;
  const EVP_MD* md;
  size_t field_bytes = 0;  // ECDSA: width of R and of S
};

commons::Result<Algorithm> Lookup(std::string_view alg) {
  struct Entry {
    std::string_view name;
    Algorithm::Family family;
    const EVP_MD* (*md)();
    size_t field_bytes = 0;
  };
  static constexpr Entry kTable[] = {
      {"RS256", Algorithm::kRsa, EVP_sha256},  {"RS384", Algorithm::kRsa, EVP_sha384},
      {"RS512", Algorithm::kRsa, EVP_sha512},  {"PS256", Algorithm::kPss, EVP_sha256},
      {"PS384", Algorithm::kPss, EVP_sha384},  {"PS512", Algorithm::kPss, EVP_sha512},
      {"ES256", Algorithm::kEcdsa, EVP_sha256, 32},
      {"ES384", Algorithm::kEcdsa, EVP_sha384, 48},
      {"ES512", Algorithm::kEcdsa, EVP_sha512, 66},
      {"HS256", Algorithm::kHmac, EVP_sha256}, {"HS384", Algorithm::kHmac, EVP_sha384},
      {"HS512", Algorithm::kHmac, EVP_sha512},
  };
  if (alg == "none") return Algorithm{Algorithm::kNone, nullptr};
  for (const auto& e : kTable) {
    if (e.name == alg) return Algorithm{e.family, e.md(), e.field_bytes};
  }
  return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                             "unsupported algorithm %q", std::string(alg)));
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Sets RSA padding on a digest context: PKCS #1 v1.5, or PSS with a salt as long as the digest
// when signing (RFC 7518) and any salt length when verifying.
bool SetPadding(EVP_PKEY_CTX* pctx, const Algorithm& a, bool sign) {
  if (a.family == Algorithm::kRsa) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, sign ? RSA_PSS_SALTLEN_DIGEST
                                                     : RSA_PSS_SALTLEN_AUTO) > 0;
}

commons::Result<std::string> DigestSign(const Algorithm& a, EVP_PKEY* key,
                                        std::string_view data) {
  const bool ec = a.family == Algorithm::kEcdsa;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != (ec ? EVP_PKEY_EC : EVP_PKEY_RSA)) {
    return commons::Unexpected(commons::Errorf(
        commons::kinds::kInvalidArgument, "%s signatures need an %s key", ec ? "ES" : "RS and PS",
        ec ? "EC" : "RSA"));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::string sig;
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, &pctx, a.md, nullptr, key) == 1 &&
            (ec || SetPadding(pctx, a, true)) &&
            EVP_DigestSign(ctx, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return commons::Unexpected(commons::Errorf("sign: %s", OpenSslError()));
  return sig;
}

// OpenSSL signs ECDSA in DER; JWS carries R and S as two numbers of the curve's width.
commons::Result<std::string> EcdsaJose(std::string_view der, size_t field_bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return commons::Unexpected(commons::Errorf("sign: %s", OpenSslError()));
  std::string out(2 * field_bytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  const int width = static_cast<int>(field_bytes);
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), bytes, width) == width &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), bytes + field_bytes, width) == width;
  ECDSA_SIG_free(sig);
  if (!ok) return commons::Unexpected(commons::Errorf("sign: ECDSA numbers wider than the curve"));
  return out;
}

commons::Result<Json> DecodeObject(std::string_view segment, const char* what) {
  auto bytes = primitives::Base64UrlDecode(segment, /*padded=*/false);
  if (!bytes) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "%s is not base64url", what));
  }
  Json j = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "%s is not a JSON object", what));
  }
  return j;
}

commons::Error BadSignature() {
  return commons::Errorf(commons::kinds::kUnauthenticated, "signature is invalid");
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(EVP_sha256(), key, data);
}

commons::Result<std::string> SignCompact(const Json& header, const Json& claims,
                                         std::string_view sign_alg, const JwsKey& key) {
  auto a = Lookup(sign_alg);
  if (!a) return commons::Unexpected(a.error());
  std::string input = primitives::Base64UrlEncode(Dump(header), false) + "." +
                      primitives::Base64UrlEncode(Dump(claims), false);
  std::string sig;
  switch (a->family) {
    case Algorithm::kNone:
      break;
    case Algorithm::kHmac:
      sig = Hmac(a->md, key.secret, input);
      break;
    case Algorithm::kRsa:
    case Algorithm::kPss: {
      auto s = DigestSign(*a, key.rsa, input);
      if (!s) return commons::Unexpected(s.error());
      sig = std::move(*s);
      break;
    }
    case Algorithm::kEcdsa: {
      auto der = DigestSign(*a, key.ec, input);
      if (!der) return commons::Unexpected(der.error());
      auto s = EcdsaJose(*der, a->field_bytes);
      if (!s) return commons::Unexpected(s.error());
      sig = std::move(*s);
      break;
    }
  }
  return input + "." + primitives::Base64UrlEncode(sig, false);
}

commons::Result<ParsedJws> ParseCompact(std::string_view token) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "token is not three segments"));
  }
  ParsedJws p;
  auto header = DecodeObject(token.substr(0, first), "header");
  if (!header) return commons::Unexpected(header.error());
  auto claims = DecodeObject(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return commons::Unexpected(claims.error());
  auto sig = primitives::Base64UrlDecode(token.substr(second + 1), /*padded=*/false);
  if (!sig) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "signature is not base64url"));
  }
  p.header = std::move(*header);
  p.claims = std::move(*claims);
  if (auto it = p.header.find("alg"); it != p.header.end() && it->is_string()) {
    p.alg = it->get<std::string>();
  }
  p.signing_input = std::string(token.substr(0, second));
  p.signature = std::move(*sig);
  return p;
}

commons::Status VerifyRsa(const ParsedJws& jws, EVP_PKEY* public_key) {
  auto a = Lookup(jws.alg);
  if (!a || (a->family != Algorithm::kRsa && a->family != Algorithm::kPss)) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kUnauthenticated,
                                               "algorithm %q is not accepted", jws.alg));
  }
  if (public_key == nullptr || EVP_PKEY_get_base_id(public_key) != EVP_PKEY_RSA) {
    return commons::Unexpected(BadSignature());
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, a->md, nullptr, public_key) == 1 &&
      SetPadding(pctx, *a, false) &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(jws.signature.data()),
                       jws.signature.size(),
                       reinterpret_cast<const unsigned char*>(jws.signing_input.data()),
                       jws.signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    OpenSslError();  // drop the queue: a wrong signature is an answer, not a fault
    return commons::Unexpected(BadSignature());
  }
  return {};
}

commons::Status VerifyHs256(const ParsedJws& jws, std::string_view secret) {
  if (jws.alg != "HS256") {
    return commons::Unexpected(commons::Errorf(commons::kinds::kUnauthenticated,
                                               "algorithm %q is not accepted", jws.alg));
  }
  const std::string want = HmacSha256(secret, jws.signing_input);
  if (jws.signature.size() != want.size() ||
      CRYPTO_memcmp(jws.signature.data(), want.data(), want.size()) != 0) {
    return commons::Unexpected(BadSignature());
  }
  return {};
}

}  // namespace standins::common
