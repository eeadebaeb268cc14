#include "commons/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "commons/crypto/primitives.h"

namespace commons::crypto::primitives {
namespace {

// Fetched once: an implicit fetch on every digest would look the algorithm up each time.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A digest that cannot be computed is a broken process (no memory, no provider), not bad input.
void Sha256Check(int ok, const char* what) {
  if (ok == 1) return;
  std::fprintf(stderr, "sha256: %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  Sha256Check(ctx_ != nullptr && Sha256Md() != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::span<const char> data) {
  if (data.empty()) return;
  Sha256Check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "EVP_DigestUpdate");
}

void Sha256::Reset() {
  Sha256Check(EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr), "EVP_DigestInit_ex");
}

void Sha256::CopyFrom(const Sha256& other) {
  if (this != &other) Sha256Check(EVP_MD_CTX_copy_ex(ctx_, other.ctx_), "EVP_MD_CTX_copy_ex");
}

std::string Sha256::HexSum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Sha256Check(copy != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  Sha256Check(EVP_MD_CTX_copy_ex(copy, ctx_), "EVP_MD_CTX_copy_ex");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Sha256Check(EVP_DigestFinal_ex(copy, digest, &length), "EVP_DigestFinal_ex");
  EVP_MD_CTX_free(copy);
  return HexEncode({reinterpret_cast<const char*>(digest), length});
}

}  // namespace commons::crypto::primitives
