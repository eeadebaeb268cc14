#include "commons/crypto/legacy/legacy.h"

#include <gtest/gtest.h>

#include "commons/crypto/base58/base58.h"
#include "commons/crypto/known_answers_test.h"
#include "commons/crypto/primitives.h"

namespace commons::crypto::legacy {
namespace {

using namespace std::string_literals;
namespace td = commons::crypto::testdata;

std::string Raw(std::string_view hex) { return *primitives::HexDecode(hex); }

// "QX" and the Base58 of a hand-made master-level layout.
std::string MasterLevel(const std::string& layout) { return "QX" + base58::Encode(layout); }

std::string Layout(unsigned char iv_len, size_t iv_bytes, size_t cipher_bytes) {
  std::string d(1, static_cast<char>(iv_len));
  d.append(iv_bytes, '\x11');
  d.append(cipher_bytes, '\x22');
  d.append("\xab\xcd");
  return d;
}

TEST(LegacyDecryptTest, KnownAnswers) {
  for (const auto& c : td::kLegacyKnownAnswers) {
    auto plain = Decrypt(c.text, Raw(c.key_hex));
    ASSERT_TRUE(plain) << c.text << ": " << plain.error().message();
    EXPECT_EQ(*plain, c.plain) << c.text;
  }
}

TEST(LegacyDecryptTest, Errors) {
  const std::string k128 = Raw(td::kKey128Hex);
  const std::string k256 = Raw(td::kKey256Hex);
  const std::string k160 = Raw(td::kKey160Hex);
  const std::string not_found = "matching decryptor not found";
  const struct {
    std::string text;
    std::string key;
    std::string message;
  } cases[] = {
      // Fits no form; each decryptor's mismatch moves the chain on.
      {"db.example.com", k128, not_found},
      {"", k128, not_found},
      {"QX", k128, not_found},
      {"QXab0c", k128, not_found},   // 0 is no Base58 digit
      {"QXhello", k128, not_found},  // nor is l
      {"QX.31CUr.AES128.abc0", k128, not_found},
      {"QX.31CUr.AES256.abc", k128, not_found},
      {"7fc178$aes256$AQE", k256, not_found},   // padding missing
      {"7fc178$aes256$AQ+=", k256, not_found},  // not the URL-safe alphabet
      {"7fc178$aes256$", k256, not_found},
      {"7fc178$aes256$AQ==\nAQ==", k256, not_found},
      {"7FC178$aes256$AQ==", k256, not_found},
      // Forms that match but fail stop the chain with their own error.
      {std::string(td::kDotFormatText), k256,
       "key-id does not match; provided: 'xuKam', used: '31CUr'"},
      {std::string(td::kScopelText), k128,
       "key-id does not match; provided: '2ef250', used: '7fc178'"},
      {std::string(td::kScopelShortText), k256, "encrypted data too short"},
      {"7fc178$aes256$AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", k256,
       "message authentication failed"},
      {MasterLevel(Layout(0xff, 2, 0)), k128, "cipher is too short"},
      {MasterLevel(Layout(16, 16, 17)), k128, "cipher is not a multiple of the block size"},
      {MasterLevel(Layout(0, 0, 4)), k128, "could not decrypt: initialisation vector length is 0"},
      {MasterLevel(std::string("\x03\x01\x02\x03\x04", 5)), k128,
       "could not decrypt: 5 bytes cannot hold an initialisation vector of 3 bytes and the "
       "trailer"},
      // Passes the multiple-of-L check, fails on the block size.
      {MasterLevel(Layout(8, 8, 8)), k128,
       "could not decrypt: initialisation vector of 8 bytes does not fit the block size 16"},
      // No cipher text: only the two trailing zeros remain, which trimming removes.
      {MasterLevel(Layout(16, 16, 0)), k128, "could not decrypt: decrypted value is empty"},
      // A 20-byte key fails in the cipher once the checks before it pass.
      {std::string(td::kMasterLevelText), k160, "invalid AES key size: 20 bytes"},
      {std::string(td::kDotFormatKey160Text), k160, "invalid AES key size: 20 bytes"},
      {std::string(td::kScopelKey160Text), k160, "invalid AES key size: 20 bytes"},
  };
  for (const auto& c : cases) {
    auto plain = Decrypt(c.text, c.key);
    ASSERT_FALSE(plain) << c.text;
    EXPECT_EQ(plain.error().message(), c.message) << c.text;
    EXPECT_EQ(plain.error().Is(NotLegacyEncodedEncryptionErr), c.message == not_found) << c.text;
  }
}

}  // namespace
}  // namespace commons::crypto::legacy
