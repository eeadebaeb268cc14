// The algorithm registry behind crypto.h, open to the start-up code and tests only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/crypto/crypto.h"

namespace commons::crypto::internal {

// One algorithm. Both operations check the key against the algorithm first.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual Result<std::string> Decrypt(std::string_view payload, std::string_view algo,
                                      const SecretKey& key) const = 0;
  virtual Result<std::string> Encrypt(std::string_view plain, std::string_view algo,
                                      const SecretKey& key) const = 0;
};

// Adds an algorithm; a name that is already registered ends the process. Only for start-up,
// before any encryption or decryption runs: the registry is read without a lock afterwards.
void RegisterEncryptor(std::string_view algo, std::shared_ptr<const Encryptor> encryptor);

}  // namespace commons::crypto::internal
