#include "standins/testing/openpgp_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdio>
#include <cstdlib>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "standins/common/jws.h"
#include "standins/common/pki.h"

namespace standins::testing {

namespace primitives = commons::crypto::primitives;

struct OpenPgpKey::Private {
  common::PkeyPtr pkey;
  bool ec = false;
};

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "OpenPgpKey: %s\n", what.c_str());
  std::abort();
}

void Check(rnp_result_t r, const char* call) {
  if (r != RNP_SUCCESS) Fail(commons::Sprintf("%s: %s", call, rnp_result_to_string(r)));
}

std::string Hex(const common::Json& mpis, const char* name) {
  auto it = mpis.find(name);
  if (it == mpis.end() || !it->is_string()) Fail(commons::Sprintf("librnp gave no %s", name));
  auto bytes = primitives::HexDecode(it->get<std::string>());
  if (!bytes) Fail(bytes.error().message());
  return *bytes;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr Bn(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// The private key from the numbers librnp printed: RSA n, e, d (no CRT values: OpenSSL signs
// with d alone), or the EC point and secret on P-256.
common::PkeyPtr PrivateKey(const common::Json& key) {
  const common::Json& pub = key.at("public key").at("mpis");
  const common::Json& sec = key.at("secret key").at("mpis");
  const bool ec = key.at("type") == "ECDSA";
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BnPtr n, e, d;
  std::string point;
  if (ec) {
    point = Hex(pub, "point");
    d = Bn(Hex(sec, "x"));
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  } else {
    n = Bn(Hex(pub, "n"));
    e = Bn(Hex(pub, "e"));
    d = Bn(Hex(sec, "d"));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, ec ? "EC" : "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) Fail("OpenSSL refused the key's numbers: " + common::OpenSslError());
  return common::PkeyPtr(pkey);
}

}  // namespace

OpenPgpKey::OpenPgpKey(std::string armored, std::unique_ptr<Private> key)
    : armored_(std::move(armored)), key_(std::move(key)) {}

OpenPgpKey::~OpenPgpKey() = default;

std::unique_ptr<OpenPgpKey> OpenPgpKey::Make(std::string_view description) {
  rnp_ffi_t ffi = nullptr;
  Check(rnp_ffi_create(&ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG), "rnp_ffi_create");
  char* results = nullptr;
  Check(rnp_generate_key_json(ffi, std::string(description).c_str(), &results),
        "rnp_generate_key_json");
  const std::string grip = common::Json::parse(results).at("primary").at("grip");
  rnp_buffer_destroy(results);
  rnp_key_handle_t key = nullptr;
  Check(rnp_locate_key(ffi, "grip", grip.c_str(), &key), "rnp_locate_key");
  if (key == nullptr) Fail("the generated key is not in the store");

  rnp_output_t out = nullptr;
  Check(rnp_output_to_memory(&out, 0), "rnp_output_to_memory");
  Check(rnp_key_export(key, out, RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC), "rnp_key_export");
  uint8_t* buf = nullptr;
  size_t len = 0;
  Check(rnp_output_memory_get_buf(out, &buf, &len, false), "rnp_output_memory_get_buf");
  std::string armored(reinterpret_cast<const char*>(buf), len);
  rnp_output_destroy(out);

  char* json = nullptr;
  Check(rnp_key_to_json(key, RNP_JSON_PUBLIC_MPIS | RNP_JSON_SECRET_MPIS, &json),
        "rnp_key_to_json");
  const common::Json numbers = common::Json::parse(json);
  rnp_buffer_destroy(json);
  rnp_key_handle_destroy(key);
  rnp_ffi_destroy(ffi);

  auto priv = std::make_unique<Private>();
  priv->ec = numbers.at("type") == "ECDSA";
  priv->pkey = PrivateKey(numbers);
  return std::unique_ptr<OpenPgpKey>(new OpenPgpKey(std::move(armored), std::move(priv)));
}

const OpenPgpKey& OpenPgpKey::Rsa2048() {
  static const std::unique_ptr<OpenPgpKey> key =
      Make(R"({"primary": {"type": "RSA", "length": 2048, "usage": ["sign"],
                           "userid": "bundle signer rsa"}})");
  return *key;
}

const OpenPgpKey& OpenPgpKey::EcdsaP256() {
  static const std::unique_ptr<OpenPgpKey> key =
      Make(R"({"primary": {"type": "ECDSA", "curve": "NIST P-256", "usage": ["sign"],
                           "userid": "bundle signer ecdsa"}})");
  return *key;
}

std::string OpenPgpKey::KeyMapValue() const { return primitives::Base64StdEncode(armored_); }

commons::Result<std::string> OpenPgpKey::Sign(std::string_view kid, std::string_view alg,
                                              const common::Json& claims) const {
  common::Json header{{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
  return SignWithHeader(header, alg, claims);
}

commons::Result<std::string> OpenPgpKey::SignWithHeader(const common::Json& header,
                                                        std::string_view alg,
                                                        const common::Json& claims) const {
  common::JwsKey key;
  if (key_->ec) {
    key.ec = key_->pkey.get();
  } else {
    key.rsa = key_->pkey.get();
  }
  return common::SignCompact(header, claims, alg, key);
}

}  // namespace standins::testing
