#include "commons/crypto/jws/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <climits>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace commons::crypto::jws {

struct PublicKey::Rep {
  EVP_PKEY* pkey = nullptr;
  bool rsa = false;
  Curve curve = Curve::kP256;  // EC keys only

  ~Rep() { EVP_PKEY_free(pkey); }
};

namespace {

using primitives::Base64UrlDecode;
using primitives::Base64UrlEncode;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

enum class Family { kRsaPkcs1, kRsaPss, kEcdsa, kHmac, kNone };

struct Algorithm {
  std::string_view name;
  Family family;
  const EVP_MD* (*md)();
  Curve curve;  // ECDSA only
};

const EVP_MD* NoDigest() { return nullptr; }

const std::array<Algorithm, 13> kAlgorithms = {{
    {"RS256", Family::kRsaPkcs1, EVP_sha256, Curve::kP256},
    {"RS384", Family::kRsaPkcs1, EVP_sha384, Curve::kP256},
    {"RS512", Family::kRsaPkcs1, EVP_sha512, Curve::kP256},
    {"PS256", Family::kRsaPss, EVP_sha256, Curve::kP256},
    {"PS384", Family::kRsaPss, EVP_sha384, Curve::kP256},
    {"PS512", Family::kRsaPss, EVP_sha512, Curve::kP256},
    {"ES256", Family::kEcdsa, EVP_sha256, Curve::kP256},
    {"ES384", Family::kEcdsa, EVP_sha384, Curve::kP384},
    {"ES512", Family::kEcdsa, EVP_sha512, Curve::kP521},
    {"HS256", Family::kHmac, EVP_sha256, Curve::kP256},
    {"HS384", Family::kHmac, EVP_sha384, Curve::kP256},
    {"HS512", Family::kHmac, EVP_sha512, Curve::kP256},
    {"none", Family::kNone, NoDigest, Curve::kP256},
}};

const Algorithm* FindAlgorithm(std::string_view name) {
  for (const auto& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

struct CurveInfo {
  Curve curve;
  std::string_view openssl_name;  // as EVP_PKEY_get_group_name reports it
  std::string_view param_name;    // as EVP_PKEY_fromdata takes it
  std::string_view label;
  size_t field_bytes;
};

constexpr std::array<CurveInfo, 3> kCurves = {{
    {Curve::kP256, "prime256v1", "P-256", "P-256", 32},
    {Curve::kP384, "secp384r1", "P-384", "P-384", 48},
    {Curve::kP521, "secp521r1", "P-521", "P-521", 66},
}};

const CurveInfo& InfoOf(Curve curve) {
  for (const auto& c : kCurves) {
    if (c.curve == curve) return c;
  }
  return kCurves[0];
}

Error KeyError(std::string_view what) {
  return Errorf(kinds::kInvalidArgument, "invalid public key: %s", what);
}

// Takes ownership of an RSA or EC key and records what it can verify.
Result<PublicKey> Wrap(PkeyPtr pkey) {
  auto rep = std::make_shared<PublicKey::Rep>();
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      rep->rsa = true;
      break;
    case EVP_PKEY_EC: {
      char name[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(pkey.get(), name, sizeof name, &len) != 1) {
        return Unexpected(KeyError("EC key without a named curve"));
      }
      const CurveInfo* found = nullptr;
      for (const auto& c : kCurves) {
        if (c.openssl_name == std::string_view(name, len)) found = &c;
      }
      if (found == nullptr) {
        return Unexpected(KeyError(Sprintf("unsupported curve %s", std::string_view(name, len))));
      }
      rep->curve = found->curve;
      break;
    }
    default:
      return Unexpected(KeyError("neither RSA nor EC"));
  }
  rep->pkey = pkey.release();
  return PublicKey(std::move(rep));
}

bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// A failed OpenSSL call leaves entries on the thread's error queue, where a later TLS call on the
// same thread (an HTTP client) would take them for its own failure.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

}  // namespace

std::string PublicKey::Describe() const {
  if (rep_->rsa) return "RSA";
  return Sprintf("EC %s", InfoOf(rep_->curve).label);
}

Result<PublicKey> PublicKeyFromCertificateDer(std::string_view der) {
  ClearErrorsOnExit clear;
  const unsigned char* p = Bytes(der);
  if (!FitsInt(der.size())) return Unexpected(KeyError("certificate too large"));
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != Bytes(der) + der.size()) {
    return Unexpected(KeyError("not a DER X.509 certificate"));
  }
  PkeyPtr pkey(X509_get_pubkey(cert.get()));
  if (!pkey) return Unexpected(KeyError("the certificate's key cannot be read"));
  return Wrap(std::move(pkey));
}

Result<PublicKey> PublicKeyFromSpkiDer(std::string_view der) {
  ClearErrorsOnExit clear;
  const unsigned char* p = Bytes(der);
  if (!FitsInt(der.size())) return Unexpected(KeyError("key too large"));
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey || p != Bytes(der) + der.size()) {
    return Unexpected(KeyError("not a DER SubjectPublicKeyInfo"));
  }
  return Wrap(std::move(pkey));
}

Result<PublicKey> PublicKeyFromSpkiPem(std::string_view pem) {
  ClearErrorsOnExit clear;
  if (!FitsInt(pem.size())) return Unexpected(KeyError("key too large"));
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Unexpected(KeyError("out of memory"));
  PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return Unexpected(KeyError("not a PEM public key"));
  return Wrap(std::move(pkey));
}

namespace {

Result<PublicKey> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Unexpected(KeyError(Sprintf("the %s numbers do not form a key", type)));
  }
  return Wrap(PkeyPtr(raw));
}

}  // namespace

Result<PublicKey> RsaPublicKey(std::string_view modulus, std::string_view exponent) {
  ClearErrorsOnExit clear;
  if (modulus.empty() || exponent.empty() || !FitsInt(modulus.size()) ||
      !FitsInt(exponent.size())) {
    return Unexpected(KeyError("empty or oversized RSA numbers"));
  }
  BnPtr n(BN_bin2bn(Bytes(modulus), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(Bytes(exponent), static_cast<int>(exponent.size()), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return Unexpected(KeyError("out of memory"));
  }
  return FromParams("RSA", bld.get());
}

Result<PublicKey> EcPublicKey(Curve curve, std::string_view point) {
  ClearErrorsOnExit clear;
  const CurveInfo& info = InfoOf(curve);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info.param_name.data(),
                                      info.param_name.size()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return Unexpected(KeyError("out of memory"));
  }
  // Importing decodes the point, which fails unless it lies on the curve.
  return FromParams("EC", bld.get());
}

std::string_view Token::SigningInput() const {
  std::string_view r(raw);
  return r.substr(0, r.rfind('.'));
}

namespace {

// The bits of a segment's last character beyond its bytes must be zero, so that a token has one
// spelling only: else a verified token could be sent again as another text with the same
// signature.
bool CanonicalTail(std::string_view segment) {
  const size_t rest = segment.size() % 4;  // 0, 2 or 3 once the segment decoded
  if (rest == 0 || segment.empty()) return true;
  const char c = segment.back();
  const int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                                       : 63;
  return (v & (rest == 2 ? 0x0F : 0x03)) == 0;
}

// The segment's bytes: unpadded base64url in its one canonical spelling.
Result<std::string> DecodeSegment(std::string_view segment, std::string_view name) {
  auto bytes = Base64UrlDecode(segment, false);
  if (!bytes) {
    return Unexpected(Errorf(kInvalidToken, "token %s is not base64url: %w", name, bytes.error()));
  }
  if (!CanonicalTail(segment)) {
    return Unexpected(Errorf(kInvalidToken, "token %s is not canonical base64url", name));
  }
  return bytes;
}

Result<std::shared_ptr<const nlohmann::json>> DecodeObject(std::string_view segment,
                                                           std::string_view name) {
  auto bytes = DecodeSegment(segment, name);
  if (!bytes) return Unexpected(bytes.error());
  auto json = nlohmann::json::parse(*bytes, nullptr, false);
  if (!json.is_object()) {
    return Unexpected(Errorf(kInvalidToken, "token %s is not a JSON object", name));
  }
  return std::make_shared<const nlohmann::json>(std::move(json));
}

template <class... Args>
Status BadSignature(std::string_view format, const Args&... args) {
  return Unexpected(Errorf(kBadSignature, format, args...));
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Key and data are in memory and well under INT_MAX; HMAC fails only on a broken library.
  if (HMAC(md, key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out, &len) ==
      nullptr) {
    throw PanicError("HMAC failed in the cipher library");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// JOSE carries R and S as two fixed-width numbers; OpenSSL verifies the DER form.
Result<std::string> EcdsaDer(std::string_view jose, size_t fieldBytes) {
  if (jose.size() != 2 * fieldBytes) {
    return Unexpected(Errorf(kBadSignature, "ECDSA signature of %d bytes", jose.size()));
  }
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BnPtr r(BN_bin2bn(Bytes(jose.substr(0, fieldBytes)), static_cast<int>(fieldBytes), nullptr));
  BnPtr s(BN_bin2bn(Bytes(jose.substr(fieldBytes)), static_cast<int>(fieldBytes), nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return Unexpected(Errorf(kBadSignature, "ECDSA signature cannot be converted"));
  }
  r.release();
  s.release();
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return Unexpected(Errorf(kBadSignature, "ECDSA signature cannot be converted"));
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

bool DigestVerify(const PublicKey::Rep& key, const Algorithm& alg, std::string_view data,
                  std::string_view sig) {
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, alg.md(), nullptr, key.pkey) != 1) return false;
  if (alg.family == Family::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, alg.md()) != 1)) {
    return false;
  }
  return EVP_DigestVerify(md.get(), Bytes(sig), sig.size(), Bytes(data), data.size()) == 1;
}

}  // namespace

Result<Token> Decode(std::string_view compact) {
  size_t first = compact.find('.');
  size_t second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) {
    return Unexpected(Errorf(kInvalidToken, "token contains an invalid number of segments"));
  }
  Token token;
  auto header = DecodeObject(compact.substr(0, first), "header");
  if (!header) return Unexpected(header.error());
  auto claims = DecodeObject(compact.substr(first + 1, second - first - 1), "payload");
  if (!claims) return Unexpected(claims.error());
  std::string_view signature = compact.substr(second + 1);
  auto signature_bytes = DecodeSegment(signature, "signature");
  if (!signature_bytes) return Unexpected(signature_bytes.error());
  auto alg = (*header)->find("alg");
  if (alg == (*header)->end() || !alg->is_string()) {
    return Unexpected(Errorf(kInvalidToken, "token header has no text \"alg\""));
  }
  const auto& name = alg->get_ref<const std::string&>();
  if (FindAlgorithm(name) == nullptr) {
    return Unexpected(Errorf(kInvalidToken, "signing method %s is not offered", name));
  }
  token.raw = std::string(compact);
  token.alg = name;
  token.signature = std::string(signature);
  token.header = std::move(*header);
  token.claims = std::move(*claims);
  token.signature_bytes = std::move(*signature_bytes);
  return token;
}

namespace {

// Decode admits only offered algorithms; a token built by hand may name another.
Result<const Algorithm*> AlgorithmOf(const Token& token) {
  const Algorithm* alg = FindAlgorithm(token.alg);
  if (alg == nullptr) {
    return Unexpected(Errorf(kInvalidToken, "signing method %s is not offered", token.alg));
  }
  return alg;
}

}  // namespace

Status VerifySignature(const Token& token, const PublicKey& key) {
  ClearErrorsOnExit clear;
  auto found = AlgorithmOf(token);
  if (!found) return Unexpected(found.error());
  const Algorithm& alg = **found;
  const PublicKey::Rep& rep = key.rep();
  switch (alg.family) {
    case Family::kHmac:
      return BadSignature("%s is never verified with a public key", alg.name);
    case Family::kNone:
      return BadSignature("an unsigned token (%s) is never valid", alg.name);
    case Family::kRsaPkcs1:
    case Family::kRsaPss:
      if (!rep.rsa) return BadSignature("%s does not fit an %s key", alg.name, key.Describe());
      if (!DigestVerify(rep, alg, token.SigningInput(), token.signature_bytes)) {
        return BadSignature("%s signature does not verify", alg.name);
      }
      return {};
    case Family::kEcdsa: {
      if (rep.rsa || rep.curve != alg.curve) {
        return BadSignature("%s does not fit an %s key", alg.name, key.Describe());
      }
      auto der = EcdsaDer(token.signature_bytes, InfoOf(alg.curve).field_bytes);
      if (!der) return Unexpected(der.error());
      if (!DigestVerify(rep, alg, token.SigningInput(), *der)) {
        return BadSignature("%s signature does not verify", alg.name);
      }
      return {};
    }
  }
  return BadSignature("%s is not verified", alg.name);
}

Status VerifySignature(const Token& token, const HmacSecret& secret) {
  auto found = AlgorithmOf(token);
  if (!found) return Unexpected(found.error());
  const Algorithm& alg = **found;
  if (alg.family != Family::kHmac) {
    return BadSignature("%s is never verified with an HMAC secret", alg.name);
  }
  std::string expected = Hmac(alg.md(), secret.bytes(), token.SigningInput());
  const std::string& got = token.signature_bytes;
  if (got.size() != expected.size() ||
      CRYPTO_memcmp(got.data(), expected.data(), expected.size()) != 0) {
    return BadSignature("%s signature does not verify", alg.name);
  }
  return {};
}

namespace {

template <class Key>
ParseResult ParseWith(std::string_view compact, const Key& key) {
  ParseResult out;
  auto token = Decode(compact);
  if (!token) {
    out.error = token.error();
    return out;
  }
  if (auto ok = VerifySignature(*token, key); !ok) out.error = ok.error();
  out.token = std::move(*token);
  return out;
}

}  // namespace

ParseResult Parse(std::string_view compact, const PublicKey& key) {
  return ParseWith(compact, key);
}

ParseResult Parse(std::string_view compact, const HmacSecret& secret) {
  return ParseWith(compact, secret);
}

std::string SignHs256(std::string_view headerJson, std::string_view claimsJson,
                      const HmacSecret& secret) {
  std::string out = Base64UrlEncode(headerJson, false);
  out += '.';
  out += Base64UrlEncode(claimsJson, false);
  std::string signature = Hmac(EVP_sha256(), secret.bytes(), out);
  out += '.';
  out += Base64UrlEncode(signature, false);
  return out;
}

}  // namespace commons::crypto::jws
