#include "commons/crypto/crypto.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include "commons/crypto/crypto_impl.h"
#include "commons/crypto/known_answers_test.h"
#include "commons/crypto/primitives.h"

namespace commons::crypto {
namespace {

using namespace std::string_literals;
namespace td = commons::crypto::testdata;

SecretKeyPtr Key(std::string_view hex) {
  auto key = DecodeSecretKeyFromHex(hex);
  EXPECT_TRUE(key) << hex;
  return *key;
}

const std::string kNotEncoded =
    "could not decode value (including legacy encodings), probably not encrypted";

TEST(SecretKeyTest, IdValueAndBitSize) {
  auto key = Key(td::kKey128Hex);
  EXPECT_EQ(key->Id(), td::kKey128Id);
  EXPECT_EQ(Key(td::kKey256Hex)->Id(), td::kKey256Id);
  EXPECT_EQ(key->Value(), "\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c");
  EXPECT_EQ(dynamic_cast<const HasBitSize&>(*key).BitSize(), 128u);
  // SHA-256 of no bytes starts e3b0c4.
  EXPECT_EQ(NewSecretKey("")->Id(), "e3b0c4");
}

TEST(SecretKeyTest, DecodeFromHex) {
  auto upper = Key("00FF");
  auto lower = Key("00ff");
  EXPECT_EQ(upper->Value(), "\x00\xff"s);
  EXPECT_EQ(upper->Value(), lower->Value());
  EXPECT_EQ(upper->Id(), lower->Id());

  auto empty = DecodeSecretKeyFromHex("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(dynamic_cast<const HasBitSize&>(**empty).BitSize(), 0u);

  EXPECT_EQ(DecodeSecretKeyFromHex("0f0").error().message(), "odd length hex string");
  EXPECT_EQ(DecodeSecretKeyFromHex("0g").error().message(), "invalid hex byte: \"g\"");
}

TEST(CryptoTest, RoundTripsOfBothAlgorithms) {
  const struct {
    std::string_view algo;
    std::string_view key_hex;
  } algos[] = {{kAesGcm128, td::kKey128Hex}, {kAesGcm256, td::kKey256Hex}};
  const std::string plains[] = {"", "p", "s3cr3t-Pa$$word", "nul\0inside\xff"s,
                                std::string(1000, 'x')};
  for (const auto& a : algos) {
    auto key = Key(a.key_hex);
    for (const auto& plain : plains) {
      auto text = Encrypt(plain, a.algo, key.get());
      ASSERT_TRUE(text) << text.error().message();
      // Key id, algorithm, then nonce + cipher text + tag in unpadded URL-safe Base64.
      const std::string prefix = key->Id() + "." + std::string(a.algo) + ".";
      ASSERT_EQ(text->substr(0, prefix.size()), prefix);
      const std::string payload = text->substr(prefix.size());
      EXPECT_EQ(payload.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      EXPECT_EQ(primitives::Base64UrlDecode(payload, false)->size(), 12 + plain.size() + 16);

      auto back = Decrypt(*text, *key);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(CryptoTest, TwoEncryptionsOfOneValueDiffer) {
  auto key = Key(td::kKey256Hex);
  auto first = Encrypt("same value", kAesGcm256, key.get());
  auto second = Encrypt("same value", kAesGcm256, key.get());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The nonce leads the payload, so the texts differ from its first characters on.
  EXPECT_NE(first->substr(17, 16), second->substr(17, 16));
  EXPECT_EQ(*Decrypt(*first, *key), *Decrypt(*second, *key));
}

TEST(CryptoTest, KnownAnswersOfEveryForm) {
  std::vector<td::KnownAnswer> cases = {
      {td::kAesGcm128Text, td::kKey128Hex, "s3cr3t-Pa$$word"},
      {td::kAesGcm128EmptyText, td::kKey128Hex, ""},
      {td::kAesGcm256Text, td::kKey256Hex, "tökén: ünïcode & spaces"},
  };
  cases.insert(cases.end(), std::begin(td::kLegacyKnownAnswers), std::end(td::kLegacyKnownAnswers));
  for (const auto& c : cases) {
    auto plain = Decrypt(c.text, *Key(c.key_hex));
    ASSERT_TRUE(plain) << c.text << ": " << plain.error().message();
    EXPECT_EQ(*plain, c.plain) << c.text;
  }
}

TEST(CryptoTest, DecryptErrors) {
  auto k128 = Key(td::kKey128Hex);
  auto k256 = Key(td::kKey256Hex);
  auto k160 = Key(td::kKey160Hex);
  auto k192 = NewSecretKey(std::string(24, '\0'));
  auto other128 = Key("000102030405060708090a0b0c0d0e0f");
  std::string altered(td::kAesGcm128Text);
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  const std::string legacy = "could not decrypt legacy encrypted value; cause: ";

  const struct {
    std::string text;
    SecretKeyPtr key;
    std::string message;
  } cases[] = {
      // Plain values.
      {"db.example.com", k128, kNotEncoded},
      {"8046", k128, kNotEncoded},
      {"/var/opt/depotry/data", k128, kNotEncoded},
      {"", k128, kNotEncoded},
      // Near misses of the current form go to the legacy forms, which do not fit either.
      {"D4FFB8.aesgcm128.AAECAwQFBgcICQoL", k128, kNotEncoded},
      {"d4ffb8.AESGCM128.AAECAwQFBgcICQoL", k128, kNotEncoded},
      {"d4ffb.aesgcm128.AAECAwQFBgcICQoL", k128, kNotEncoded},
      {"d4ffb8a.aesgcm128.AAECAwQFBgcICQoL", k128, kNotEncoded},
      {"d4ffb8.aesgcm128.AAECAwQFBgcICQoL.x", k128, kNotEncoded},
      {"d4ffb8.aesgcm128.AAECA", k128, kNotEncoded},  // one character over a multiple of 4
      {"d4ffb8.aesgcm128.AAECAwQFBgcICQoL==", k128, kNotEncoded},
      {"d4ffb8..AAECAwQFBgcICQoL", k128, kNotEncoded},
      {"QXhello", k128, kNotEncoded},
      {"QX0OIl", k128, kNotEncoded},
      // The current form with the wrong key id; a dotted plain value can look like one.
      {std::string(td::kAesGcm128Text), other128,
       "key-id does not match; provided: '" + other128->Id() + "', used: 'd4ffb8'"},
      {std::string(td::kAesGcm256Text), k128,
       "key-id does not match; provided: 'd4ffb8', used: '0547b0'"},
      {"record.name.text", k128, "key-id does not match; provided: 'd4ffb8', used: 'record'"},
      {"d4ffb8.aesgcm512.AAECAwQFBgcICQoL", k128, "encryption algorithm not supported: aesgcm512"},
      {k192->Id() + ".aesgcm128.AAECAwQFBgcICQoL", k192,
       "key bit size does not match expectation. expected: 128, got: 192"},
      {"d4ffb8.aesgcm256.AAECAwQFBgcICQoL", k128,
       "key bit size does not match expectation. expected: 256, got: 128"},
      {"d4ffb8.aesgcm128.AAECAwQFBgcICQo", k128, "ciphertext too short"},            // 11 bytes
      {"d4ffb8.aesgcm128.AAECAwQFBgcICQoL", k128, "message authentication failed"},  // no tag
      {altered, k128, "message authentication failed"},
      // Legacy forms that fit but fail.
      {std::string(td::kDotFormatText), k256,
       legacy + "key-id does not match; provided: 'xuKam', used: '31CUr'"},
      {std::string(td::kScopelText), k128,
       legacy + "key-id does not match; provided: '2ef250', used: '7fc178'"},
      {std::string(td::kScopelShortText), k256, legacy + "encrypted data too short"},
      {"QXz", k128, legacy + "cipher is too short"},
      {std::string(td::kMasterLevelText), k160, legacy + "invalid AES key size: 20 bytes"},
  };
  for (const auto& c : cases) {
    auto plain = Decrypt(c.text, *c.key);
    ASSERT_FALSE(plain) << c.text;
    EXPECT_EQ(plain.error().message(), c.message) << c.text;
    EXPECT_EQ(plain.error().Is(NotEncodedEncryptionErr), c.message == kNotEncoded) << c.text;
  }
}

TEST(CryptoTest, AuthenticationFailureIsDataLoss) {
  std::string altered(td::kAesGcm256Text);
  altered[30] = altered[30] == 'A' ? 'B' : 'A';
  auto plain = Decrypt(altered, *Key(td::kKey256Hex));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(kinds::kDataLoss));
}

TEST(CryptoTest, EncryptErrors) {
  auto k128 = Key(td::kKey128Hex);
  EXPECT_EQ(Encrypt("v", "aesgcm512", k128.get()).error().message(),
            "encryption algorithm not supported: aesgcm512");
  EXPECT_EQ(Encrypt("v", kAesGcm256, k128.get()).error().message(),
            "key bit size does not match expectation. expected: 256, got: 128");
  auto k192 = NewSecretKey(std::string(24, '\x01'));
  EXPECT_EQ(Encrypt("v", kAesGcm128, k192.get()).error().message(),
            "key bit size does not match expectation. expected: 128, got: 192");
}

// A key that cannot tell its size.
class OpaqueKey final : public SecretKey {
 public:
  std::string Id() const override { return "opaque"; }
  const std::string& Value() const override { return value_; }

 private:
  std::string value_ = std::string(16, 'k');
};

TEST(CryptoTest, EncryptFuncBySecretKey) {
  for (auto hex : {td::kKey128Hex, td::kKey256Hex}) {
    auto key = Key(hex);
    auto encrypt = EncryptFuncBySecretKey(key);
    ASSERT_TRUE(encrypt);
    auto text = (*encrypt)("by function");
    ASSERT_TRUE(text);
    const std::string algo(hex.size() == 32 ? kAesGcm128 : kAesGcm256);
    EXPECT_EQ(text->substr(0, 7 + algo.size()), key->Id() + "." + algo);
    EXPECT_EQ(*Decrypt(*text, *key), "by function");
  }
  EXPECT_EQ(EncryptFuncBySecretKey(NewSecretKey(std::string(24, '\0'))).error().message(),
            "secret key has unsupported bit size: 192");
  EXPECT_EQ(EncryptFuncBySecretKey(std::make_shared<OpaqueKey>()).error().message(),
            "provided secret key is unsupported");
}

TEST(CryptoTest, RegisteringAgainIsHarmless) {
  RegisterEncryptors();
  RegisterEncryptors();
  auto key = Key(td::kKey128Hex);
  EXPECT_EQ(*Decrypt(td::kAesGcm128Text, *key), "s3cr3t-Pa$$word");
}

TEST(Base64UrlTest, PaddedAndUnpadded) {
  const struct {
    std::string bytes;
    std::string unpadded;
    std::string padded;
  } cases[] = {
      {"", "", ""},
      {"\xfb", "-w", "-w=="},
      {"\xfb\xff", "-_8", "-_8="},
      {"\xfb\xff\xbf", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(primitives::Base64UrlEncode(c.bytes, false), c.unpadded);
    EXPECT_EQ(primitives::Base64UrlEncode(c.bytes, true), c.padded);
    EXPECT_EQ(*primitives::Base64UrlDecode(c.unpadded, false), c.bytes);
    EXPECT_EQ(*primitives::Base64UrlDecode(c.padded, true), c.bytes);
  }
  for (std::string_view bad : {"A", "AAAAA", "-w==", "+w", "/w", "A A"}) {
    EXPECT_FALSE(primitives::Base64UrlDecode(bad, false)) << bad;
  }
  for (std::string_view bad : {"-w", "-w=", "-w===", "A===", "====", "-w=A", "+w=="}) {
    EXPECT_FALSE(primitives::Base64UrlDecode(bad, true)) << bad;
  }
}

// Standard base64 is strict about padding and the alphabet, where OpenSSL's block decoder would
// take "QQ" or "QQ=" and return zero bytes after the data.
TEST(Base64StdTest, StrictPaddedStandardAlphabet) {
  const struct {
    std::string text;
    std::string bytes;
  } good[] = {
      {"", ""},
      {"+w==", "\xfb"},
      {"+/8=", "\xfb\xff"},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGVs\r\nbG8=\n", "hello"},  // wrapped lines
  };
  for (const auto& c : good) {
    auto decoded = primitives::Base64StdDecode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
    if (c.text.find('\n') == std::string::npos) {
      EXPECT_EQ(primitives::Base64StdEncode(c.bytes), c.text);
    }
  }
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"QQ", "illegal base64 data at input byte 2"},
      {"QQ=", "illegal base64 data at input byte 3"},
      {"QQ===", "illegal base64 data at input byte 5"},
      {"Q===", "illegal base64 data at input byte 1"},
      {"-w==", "illegal base64 data at input byte 0"},
      {"QQ=A", "illegal base64 data at input byte 2"},
      {"aG\nV!", "illegal base64 data at input byte 4"},  // counted in the text as given
      {"not base64!", "illegal base64 data at input byte 11"},
  };
  for (const auto& c : bad) {
    auto decoded = primitives::Base64StdDecode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message(), c.error) << c.text;
    EXPECT_TRUE(decoded.error().Is(kinds::kInvalidArgument));
  }
}

// Fatal messages go to standard output; the death test reads standard error.
void ToStderr() { ::dup2(STDERR_FILENO, STDOUT_FILENO); }

TEST(CryptoDeathTest, MissingKeyStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ToStderr();
        (void)Encrypt("v", kAesGcm128, nullptr);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] encryption key is missing");
}

TEST(CryptoDeathTest, DuplicateAlgorithmStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ToStderr();
        RegisterEncryptors();
        internal::RegisterEncryptor(kAesGcm256, nullptr);
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] there is already an encryptor registered for algo: aesgcm256");
}

}  // namespace
}  // namespace commons::crypto
