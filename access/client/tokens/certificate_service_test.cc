#include "access/client/tokens/certificate_service.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace access_client::tokens {
namespace {

TEST(GenerateTlsKeyPairTest, Rsa2048SubjectPublicKeyInfoAndPkcs1ThatMatch) {
  auto pair =
      GetCertificateServiceInstance(join::NewCredentialsService("http://127.0.0.1:1", "", ""))
          ->GenerateTlsKeyPair(commons::Context::Background());
  ResetCertificateService();
  ASSERT_TRUE(pair) << pair.error().message();

  const auto* p = reinterpret_cast<const unsigned char*>(pair->PublicKey.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(pair->PublicKey.size()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(
      p, reinterpret_cast<const unsigned char*>(pair->PublicKey.data()) + pair->PublicKey.size());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);

  // PKCS #1: readable as the RSA structure itself, not as a PKCS #8 wrapper.
  const auto* q = reinterpret_cast<const unsigned char*>(pair->PrivateKey.data());
  PKCS8_PRIV_KEY_INFO* p8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(pair->PrivateKey.size()));
  EXPECT_EQ(p8, nullptr);
  PKCS8_PRIV_KEY_INFO_free(p8);
  q = reinterpret_cast<const unsigned char*>(pair->PrivateKey.data());
  EVP_PKEY* priv =
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, static_cast<long>(pair->PrivateKey.size()));
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, priv), 1);
  // Two primes: no third factor.
  BIGNUM* third = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(priv, OSSL_PKEY_PARAM_RSA_FACTOR3, &third), 0);
  BN_free(third);
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);

  // Each call makes a new key.
  auto other = GenerateTlsKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->PublicKey, pair->PublicKey);
}

}  // namespace
}  // namespace access_client::tokens
