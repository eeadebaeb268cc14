#include "commons/crypto/legacy/legacy.h"

#include <re2/re2.h>

#include <array>

#include "commons/base/format.h"
#include "commons/crypto/base58/base58.h"
#include "commons/crypto/primitives.h"

namespace commons::crypto::legacy {
namespace {

namespace p = commons::crypto::primitives;

// The text does not fit a decryptor's form: the chain moves on to the next one. Never returned
// from Decrypt.
const ErrorKind kEncodingMismatch{"encoding mismatch", Code::kInvalidArgument};

Error EncodingMismatchError(const Error& cause) {
  return Error(kEncodingMismatch, cause.message(), cause);
}

Error NotInExpectedFormat() {
  return EncodingMismatchError(
      Errorf(kinds::kInvalidArgument, "encoded data is not in the expected format"));
}

Error CouldNotDecode(const Error& decoder_error) {
  return EncodingMismatchError(
      Errorf(kinds::kInvalidArgument, "could not decode value: %w", decoder_error));
}

// A value that fits its form but whose structure cannot be decrypted.
Error Malformed(const Error& what) {
  return Errorf(kinds::kInvalidArgument, "could not decrypt: %w", what);
}

Error KeyIdMismatch(std::string_view computed, std::string_view written) {
  return Errorf(kinds::kInvalidArgument, "key-id does not match; provided: '%s', used: '%s'",
                computed, written);
}

const RE2& LegacyCryptoMasterLevelMatcher() {
  static const RE2 re("^QX([a-zA-Z0-9]+)$");
  return re;
}
const RE2& LegacyCryptoDotFormatMatcher() {
  static const RE2 re("^QX\\.([a-zA-Z0-9]+)\\.AES128\\.([a-zA-Z0-9]+)$");
  return re;
}
const RE2& LegacyScopelEncodingMatcher() {
  static const RE2 re("^([0-9a-z]{6})\\$aes256\\$(.+)$");
  return re;
}

// Steps 1 and 2 of the master-level layout: the length byte and the initialisation vector.
Result<std::string_view> FindInitialisationVector(std::string_view d) {
  const size_t n = d.size();
  if (n == 0) return Unexpected(Malformed(Errorf("no encrypted data")));
  const size_t l = static_cast<unsigned char>(d[0]);
  if (l > n) return Unexpected(Errorf(kinds::kInvalidArgument, "cipher is too short"));
  if (l == 0) return Unexpected(Malformed(Errorf("initialisation vector length is 0")));
  if (n < l + 3) {
    return Unexpected(Malformed(
        Errorf("%d bytes cannot hold an initialisation vector of %d bytes and the trailer", n, l)));
  }
  return d.substr(1, l);
}

// Both ends lose their zero bytes; values were stored zero-padded as well as PKCS5-padded.
std::string_view DoEmptyBytesTrimming(std::string_view buffer) {
  size_t first = buffer.find_first_not_of('\0');
  if (first == std::string_view::npos) return {};
  size_t last = buffer.find_last_not_of('\0');
  return buffer.substr(first, last - first + 1);
}

// Drops the padding the last byte announces, when there are that many bytes; no check of the
// padding bytes themselves, as zero-padded values end in a data byte.
std::string_view DoPKCS5Trimming(std::string_view value) {
  const size_t pad = static_cast<unsigned char>(value.back());
  if (pad <= value.size()) value.remove_suffix(pad);
  return value;
}

// The master-level layout: L, the initialisation vector, the CBC cipher text, two unread bytes.
Result<std::string> DecryptMasterLevel(std::string_view d, std::string_view key) {
  auto iv = FindInitialisationVector(d);
  if (!iv) return Unexpected(iv.error());
  const size_t n = d.size();
  const size_t l = iv->size();
  if ((n - l - 3) % l != 0) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "cipher is not a multiple of the block size"));
  }
  if (auto ok = p::CheckAesKey(key); !ok) return Unexpected(ok.error());
  if (l != p::kAesBlockSize) {
    return Unexpected(Malformed(Errorf(
        "initialisation vector of %d bytes does not fit the block size %d", l, p::kAesBlockSize)));
  }
  auto plain = p::AesCbcDecryptRaw(key, *iv, d.substr(l + 1, n - l - 3));
  if (!plain) return Unexpected(plain.error());
  // The buffer spans the two trailing bytes too; they stay zero and are trimmed below.
  std::string buffer = std::move(*plain);
  buffer.append(2, '\0');
  std::string_view value = DoEmptyBytesTrimming(buffer);
  if (value.empty()) return Unexpected(Malformed(Errorf("decrypted value is empty")));
  return std::string(DoPKCS5Trimming(value));
}

class Decryptor {
 public:
  virtual ~Decryptor() = default;
  virtual Result<std::string> Decrypt(std::string_view text, std::string_view key) const = 0;
};

struct LegacyCryptoMasterLevelEncryption {
  std::string value;
};

struct LegacyCryptoDotFormatEncryption {
  std::string key_id;
  std::string value;
};

struct LegacyScopelEncryption {
  std::string key_id;
  std::string value;
};

class LegacyCryptoMasterLevelDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view text, std::string_view key) const override {
    auto parsed = Decode(text);
    if (!parsed) return Unexpected(parsed.error());
    return DecryptMasterLevel(parsed->value, key);
  }

 private:
  static Result<LegacyCryptoMasterLevelEncryption> Decode(std::string_view text) {
    std::string payload;
    if (!RE2::FullMatch(text, LegacyCryptoMasterLevelMatcher(), &payload)) {
      return Unexpected(NotInExpectedFormat());
    }
    auto value = base58::Decode(payload);
    if (!value) return Unexpected(CouldNotDecode(value.error()));
    return LegacyCryptoMasterLevelEncryption{std::move(*value)};
  }
};

class LegacyCryptoDotFormatDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view text, std::string_view key) const override {
    auto parsed = Decode(text);
    if (!parsed) return Unexpected(parsed.error());
    std::string id = CalcKeyId(key);
    if (id != parsed->key_id) return Unexpected(KeyIdMismatch(id, parsed->key_id));
    return DecryptMasterLevel(parsed->value, key);
  }

 private:
  // The first 5 Base58 characters of the hexadecimal SHA-256 text of the key.
  static std::string CalcKeyId(std::string_view key) {
    return base58::Encode(p::Sha256Hex(key)).substr(0, 5);
  }

  static Result<LegacyCryptoDotFormatEncryption> Decode(std::string_view text) {
    std::string key_id;
    std::string payload;
    if (!RE2::FullMatch(text, LegacyCryptoDotFormatMatcher(), &key_id, &payload)) {
      return Unexpected(NotInExpectedFormat());
    }
    auto value = base58::Decode(payload);
    if (!value) return Unexpected(CouldNotDecode(value.error()));
    return LegacyCryptoDotFormatEncryption{std::move(key_id), std::move(*value)};
  }
};

class LegacyScopelDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view text, std::string_view key) const override {
    auto parsed = Decode(text);
    if (!parsed) return Unexpected(parsed.error());
    std::string id = CalcKeyId(key);
    if (id != parsed->key_id) return Unexpected(KeyIdMismatch(id, parsed->key_id));
    if (auto ok = p::CheckAesKey(key); !ok) return Unexpected(ok.error());
    std::string_view d = parsed->value;
    if (d.size() < p::kGcmNonceSize) {
      return Unexpected(Errorf(kinds::kInvalidArgument, "encrypted data too short"));
    }
    return p::AesGcmOpen(key, d.substr(0, p::kGcmNonceSize), d.substr(p::kGcmNonceSize));
  }

 private:
  // The first 6 characters of the hexadecimal SHA-256 of the key's hexadecimal text.
  static std::string CalcKeyId(std::string_view key) {
    return p::Sha256Hex(p::HexEncode(key)).substr(0, 6);
  }

  static Result<LegacyScopelEncryption> Decode(std::string_view text) {
    std::string key_id;
    std::string payload;
    if (!RE2::FullMatch(text, LegacyScopelEncodingMatcher(), &key_id, &payload)) {
      return Unexpected(NotInExpectedFormat());
    }
    auto value = p::Base64UrlDecode(payload, /*padded=*/true);
    if (!value) return Unexpected(CouldNotDecode(value.error()));
    return LegacyScopelEncryption{std::move(key_id), std::move(*value)};
  }
};

const std::array<const Decryptor*, 3>& Decryptors() {
  static const LegacyCryptoMasterLevelDecryptor master_level;
  static const LegacyCryptoDotFormatDecryptor dot_format;
  static const LegacyScopelDecryptor scopel;
  static const std::array<const Decryptor*, 3> decryptors = {&master_level, &dot_format, &scopel};
  return decryptors;
}

}  // namespace

Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  for (const Decryptor* decryptor : Decryptors()) {
    auto plain = decryptor->Decrypt(text, key);
    if (plain) return plain;
    if (&plain.error().kind() != &kEncodingMismatch) return plain;
  }
  return Unexpected(Errorf(NotLegacyEncodedEncryptionErr, "matching decryptor not found"));
}

}  // namespace commons::crypto::legacy
