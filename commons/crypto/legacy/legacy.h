// The three older forms of encrypted configuration values, read only (nothing writes them).
// Tried in this order, each recognised by a pattern over the whole text:
//   "QX<payload>"                    master-level: Base58, AES-CBC, no key id
//   "QX.<key id>.AES128.<payload>"   dot-format: Base58, AES-CBC, 5-character key id
//   "<key id>$aes256$<payload>"      Scopel: padded URL-safe Base64, AES-GCM, 6-character key id
// A text that fits no form fails with NotLegacyEncodedEncryptionErr; a text that fits a form but
// cannot be decrypted fails with that form's error and no later form is tried.
//
// The master-level form carries no key id and no integrity check: under a wrong key it yields
// garbage rather than an error. Stored values rely on its lenient unpadding, so it stays as is.
//
// Pure functions, safe from any thread; nothing here logs a value or a key.
#pragma once

#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace commons::crypto::legacy {

// No legacy form fits the text.
inline const ErrorKind NotLegacyEncodedEncryptionErr{"not legacy encoded encryption",
                                                     Code::kInvalidArgument};

// Decrypts `text` with the raw key bytes `key`.
Result<std::string> Decrypt(std::string_view text, std::string_view key);

}  // namespace commons::crypto::legacy
