// Encrypted configuration values.
//
// The text form of an encrypted value is "<key id>.<algorithm>.<payload>": the key id is the
// encrypting key's Id(), the algorithm one of the registered names ("aesgcm128", "aesgcm256"),
// and the payload the 12-byte nonce, the cipher text and the 16-byte tag in unpadded URL-safe
// Base64. Decrypt also reads the three older forms of commons/crypto/legacy.
//
// Errors of Decrypt:
//   - NotEncodedEncryptionErr: the text is in none of the forms (a plain value);
//   - kinds::kInvalidArgument: the key id does not match, the algorithm is unknown, the key has
//     the wrong size, the payload is too short, or a legacy value failed ("could not decrypt
//     legacy encrypted value; cause: ...");
//   - kinds::kDataLoss: the cipher rejected the tag (altered text or wrong key);
//   - kinds::kInternal: the cipher library failed.
// A configuration reader may treat them all alike and keep the text as it was.
//
// Every function here is safe from any number of threads at once; keys are immutable. Nothing
// here logs a value, a plain text or a key. Programming errors (a missing key, an algorithm
// registered twice) end the process with a fatal message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::crypto {

using EncryptAlgo = std::string;

inline constexpr std::string_view kAesGcm128 = "aesgcm128";
inline constexpr std::string_view kAesGcm256 = "aesgcm256";

// A key given as raw bytes; immutable and safe to share between threads.
class SecretKey {
 public:
  virtual ~SecretKey() = default;
  // The first 6 characters of the lower-case hexadecimal SHA-256 of Value().
  virtual std::string Id() const = 0;
  // The raw key bytes.
  virtual const std::string& Value() const = 0;
};

class HasBitSize {
 public:
  virtual ~HasBitSize() = default;
  // The key length in bits.
  virtual unsigned BitSize() const = 0;
};

using SecretKeyPtr = std::shared_ptr<const SecretKey>;

// A key over the given raw bytes; it implements both SecretKey and HasBitSize.
SecretKeyPtr NewSecretKey(std::string raw_bytes);

// Decodes hexadecimal text (either case; empty text gives an empty key). An odd length or a
// character that is no hexadecimal digit fails with the hexadecimal decoder's error.
Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view hex);

// The text is in none of the encrypted forms.
inline const ErrorKind NotEncodedEncryptionErr{"not encoded encryption", Code::kInvalidArgument};

// Returns the plain bytes of an encrypted value text; see the top of this file for the errors.
Result<std::string> Decrypt(std::string_view text, const SecretKey& key);

// Encrypts `plain` with the named algorithm into the text form. A null key ends the process
// with "encryption key is missing".
Result<std::string> Encrypt(std::string_view plain, std::string_view algo, const SecretKey* key);

using EncryptFunc = std::function<Result<std::string>(std::string_view plain)>;

// A function that encrypts under `key` with the algorithm its bit size calls for (128:
// "aesgcm128", 256: "aesgcm256"). The function holds its own reference to the key.
Result<EncryptFunc> EncryptFuncBySecretKey(SecretKeyPtr key);

// Fills the algorithm registry. Runs once whoever calls it first; Encrypt and Decrypt call it
// themselves, so calling it at start-up is optional.
void RegisterEncryptors();

}  // namespace commons::crypto
