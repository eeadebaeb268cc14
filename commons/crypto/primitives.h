// The byte-level building blocks of crypto and crypto/legacy: hashing, hexadecimal and URL-safe
// Base64 codecs, and AES (GCM and raw CBC) through OpenSSL's EVP interface. The hexadecimal
// encoder and Base64StdDecode serve every component (digests, file names, escapes in log lines
// and URLs; every standard base64 decode); the encoder is inline, so using it links nothing of
// OpenSSL. Everything here is a pure function and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::crypto::primitives {

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kAesBlockSize = 16;

enum class HexCase { kLower, kUpper };

// Appends two hexadecimal digits per byte, the high half first.
inline void AppendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::kLower) {
  const char* digits = letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
}

// Lower-case hexadecimal unless told otherwise.
inline std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes, letters);
  return out;
}
// Accepts both cases; an odd length or a non-digit fails.
Result<std::string> HexDecode(std::string_view hex);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);
// Lower-case hexadecimal SHA-1 of `bytes` (download-token scopes name paths by it).
std::string Sha1Hex(std::string_view bytes);

// Base64 over the URL- and file-name-safe alphabet, with or without "=" padding.
std::string Base64UrlEncode(std::string_view bytes, bool padded);
// Unpadded: a length of 1 modulo 4 fails and "=" is not allowed. Padded: the length must be a
// multiple of 4 with at most two "=" at the end.
Result<std::string> Base64UrlDecode(std::string_view text, bool padded);
// Standard alphabet ("+" and "/"), padded.
std::string Base64StdEncode(std::string_view bytes);
// Standard alphabet ("+" and "/"), padded, strictly: the length must be a multiple of 4 with at
// most two "=" at the end, where OpenSSL's block decoder would take bad padding and add zero
// bytes. Line breaks ("\r", "\n") are skipped, as in wrapped (MIME) text. Public: the one
// decoder of standard base64 for every component.
Result<std::string> Base64StdDecode(std::string_view text);

// `n` bytes from the secure random source.
Result<std::string> RandomBytes(size_t n);

// Fails unless the key is 16, 24 or 32 bytes long, as the AES cipher demands.
Status CheckAesKey(std::string_view key);

// AES-GCM with a 12-byte nonce, a 16-byte tag and no additional data. Seal returns the cipher
// text with the tag appended; Open takes that and fails with kinds::kDataLoss when the tag does
// not authenticate.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plain);
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed);

// AES-CBC decryption of whole blocks, leaving any padding in place.
Result<std::string> AesCbcDecryptRaw(std::string_view key, std::string_view iv,
                                     std::string_view cipher_text);

}  // namespace commons::crypto::primitives
