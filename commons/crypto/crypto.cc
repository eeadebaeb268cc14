#include "commons/crypto/crypto.h"

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/crypto/crypto_impl.h"
#include "commons/crypto/legacy/legacy.h"
#include "commons/crypto/primitives.h"
#include "commons/log/logger.h"

namespace commons::crypto {
namespace {

namespace p = commons::crypto::primitives;
using internal::Encryptor;

class SimpleSecretKey final : public SecretKey, public HasBitSize {
 public:
  explicit SimpleSecretKey(std::string value)
      : value_(std::move(value)), id_(p::Sha256Hex(value_).substr(0, 6)) {}

  std::string Id() const override { return id_; }
  const std::string& Value() const override { return value_; }
  unsigned BitSize() const override { return static_cast<unsigned>(value_.size() * 8); }

 private:
  const std::string value_;
  const std::string id_;
};

// Written only by RegisterEncryptor during start-up, read without a lock afterwards; never
// destroyed, so a decryption during process exit still finds it.
std::map<std::string, std::shared_ptr<const Encryptor>, std::less<>>& Encryptors() {
  static auto* encryptors =
      new std::map<std::string, std::shared_ptr<const Encryptor>, std::less<>>;
  return *encryptors;
}

const Encryptor* FindEncryptor(std::string_view algo) {
  RegisterEncryptors();
  const auto& encryptors = Encryptors();
  auto it = encryptors.find(algo);
  return it == encryptors.end() ? nullptr : it->second.get();
}

Status CheckKey(std::string_view algo, const SecretKey& key) {
  unsigned expected = 0;
  if (algo == kAesGcm128) {
    expected = 128;
  } else if (algo == kAesGcm256) {
    expected = 256;
  } else {
    return Unexpected(Errorf(kinds::kInvalidArgument, "unexpected algorythm: %s", algo));
  }
  const size_t actual = key.Value().size() * 8;
  if (actual != expected) {
    return Unexpected(Errorf(kinds::kInvalidArgument,
                             "key bit size does not match expectation. expected: %d, got: %d",
                             expected, actual));
  }
  return {};
}

class AesGcmEncryptor final : public Encryptor {
 public:
  Result<std::string> Decrypt(std::string_view payload, std::string_view algo,
                              const SecretKey& key) const override {
    if (auto ok = CheckKey(algo, key); !ok) return Unexpected(ok.error());
    if (payload.size() < p::kGcmNonceSize) {
      return Unexpected(Errorf(kinds::kInvalidArgument, "ciphertext too short"));
    }
    return p::AesGcmOpen(key.Value(), payload.substr(0, p::kGcmNonceSize),
                         payload.substr(p::kGcmNonceSize));
  }

  Result<std::string> Encrypt(std::string_view plain, std::string_view algo,
                              const SecretKey& key) const override {
    if (auto ok = CheckKey(algo, key); !ok) return Unexpected(ok.error());
    auto nonce = p::RandomBytes(p::kGcmNonceSize);
    if (!nonce) return Unexpected(nonce.error());
    auto sealed = p::AesGcmSeal(key.Value(), *nonce, plain);
    if (!sealed) return Unexpected(sealed.error());
    return *nonce + *sealed;
  }
};

struct DecodedEncryption {
  std::string key_id;
  std::string algo;
  std::string value;
};

// Writes and parses "<key id>.<algorithm>.<payload>".
class EncryptionEncoder {
 public:
  Result<std::string> Encode(const SecretKey& key, std::string_view algo,
                             std::string_view value) const {
    static const RE2 algo_matcher("^[0-9a-z]+$");
    if (!RE2::FullMatch(algo, algo_matcher)) {
      return Unexpected(Errorf(kinds::kInvalidArgument, "invalid algorithm: %s", algo));
    }
    std::string out = key.Id();
    out.push_back('.');
    out.append(algo);
    out.push_back('.');
    out.append(p::Base64UrlEncode(value, /*padded=*/false));
    return out;
  }

  Result<DecodedEncryption> Decode(std::string_view text) const {
    static const RE2 encoding_matcher("^([0-9a-z]{6})\\.([0-9a-z]+)\\.([0-9A-Za-z_-]+)$");
    std::string key_id;
    std::string algo;
    std::string payload;
    if (!RE2::FullMatch(text, encoding_matcher, &key_id, &algo, &payload)) {
      return Unexpected(
          Errorf(kinds::kInvalidArgument, "encoded data is not in the expected format"));
    }
    auto value = p::Base64UrlDecode(payload, /*padded=*/false);
    if (!value) {
      return Unexpected(
          Errorf(kinds::kInvalidArgument, "could not decode value: %w", value.error()));
    }
    return DecodedEncryption{std::move(key_id), std::move(algo), std::move(*value)};
  }
};

Result<std::string> DecryptLegacy(std::string_view text, const SecretKey& key) {
  auto plain = legacy::Decrypt(text, key.Value());
  if (plain) return plain;
  if (&plain.error().kind() == &legacy::NotLegacyEncodedEncryptionErr) {
    return Unexpected(
        Errorf(NotEncodedEncryptionErr,
               "could not decode value (including legacy encodings), probably not encrypted"));
  }
  return Unexpected(Errorf(kinds::kInvalidArgument,
                           "could not decrypt legacy encrypted value; cause: %w", plain.error()));
}

}  // namespace

namespace internal {

void RegisterEncryptor(std::string_view algo, std::shared_ptr<const Encryptor> encryptor) {
  auto& encryptors = Encryptors();
  if (encryptors.contains(algo)) {
    log::DefaultLogger()->Fatalfc(Context::Background(),
                                  "there is already an encryptor registered for algo: %s", algo);
  }
  encryptors.emplace(std::string(algo), std::move(encryptor));
}

}  // namespace internal

void RegisterEncryptors() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto aes_gcm = std::make_shared<const AesGcmEncryptor>();
    internal::RegisterEncryptor(kAesGcm128, aes_gcm);
    internal::RegisterEncryptor(kAesGcm256, aes_gcm);
  });
}

SecretKeyPtr NewSecretKey(std::string raw_bytes) {
  return std::make_shared<const SimpleSecretKey>(std::move(raw_bytes));
}

Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view hex) {
  auto raw = p::HexDecode(hex);
  if (!raw) return Unexpected(raw.error());
  return NewSecretKey(std::move(*raw));
}

Result<std::string> Decrypt(std::string_view text, const SecretKey& key) {
  auto decoded = EncryptionEncoder().Decode(text);
  // A text not in the current form may still be in an older one.
  if (!decoded) return DecryptLegacy(text, key);
  const std::string own_id = key.Id();
  if (decoded->key_id != own_id) {
    return Unexpected(Errorf(kinds::kInvalidArgument,
                             "key-id does not match; provided: '%s', used: '%s'", own_id,
                             decoded->key_id));
  }
  const Encryptor* encryptor = FindEncryptor(decoded->algo);
  if (encryptor == nullptr) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "encryption algorithm not supported: %s", decoded->algo));
  }
  return encryptor->Decrypt(decoded->value, decoded->algo, key);
}

Result<std::string> Encrypt(std::string_view plain, std::string_view algo, const SecretKey* key) {
  if (key == nullptr) {
    log::DefaultLogger()->Fatalfc(Context::Background(), "encryption key is missing");
    std::abort();  // Fatalfc does not return; this keeps *key below unreachable for a null key.
  }
  const Encryptor* encryptor = FindEncryptor(algo);
  if (encryptor == nullptr) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "encryption algorithm not supported: %s", algo));
  }
  auto payload = encryptor->Encrypt(plain, algo, *key);
  if (!payload) return Unexpected(payload.error());
  return EncryptionEncoder().Encode(*key, algo, *payload);
}

Result<EncryptFunc> EncryptFuncBySecretKey(SecretKeyPtr key) {
  const auto* sized = dynamic_cast<const HasBitSize*>(key.get());
  if (sized == nullptr) {
    return Unexpected(Errorf(kinds::kInvalidArgument, "provided secret key is unsupported"));
  }
  EncryptAlgo algo;
  switch (sized->BitSize()) {
    case 128:
      algo = kAesGcm128;
      break;
    case 256:
      algo = kAesGcm256;
      break;
    default:
      return Unexpected(Errorf(kinds::kInvalidArgument, "secret key has unsupported bit size: %d",
                               sized->BitSize()));
  }
  return EncryptFunc([key = std::move(key), algo](std::string_view plain) {
    return Encrypt(plain, algo, key.get());
  });
}

}  // namespace commons::crypto
