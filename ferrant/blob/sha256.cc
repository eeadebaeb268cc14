#include "ferrant/blob/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "commons/crypto/primitives.h"

namespace ferrant::blob {
namespace {

// Fetched once: an implicit fetch on every digest would look the algorithm up each time.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A digest that cannot be computed is a broken process (no memory, no provider), not bad input.
void Check(int ok, const char* what) {
  if (ok == 1) return;
  std::fprintf(stderr, "sha256: %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  Check(ctx_ != nullptr && Sha256Md() != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  Reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::span<const char> data) {
  if (data.empty()) return;
  Check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "EVP_DigestUpdate");
}

void Sha256::Reset() { Check(EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr), "EVP_DigestInit_ex"); }

void Sha256::CopyFrom(const Sha256& other) {
  if (this != &other) Check(EVP_MD_CTX_copy_ex(ctx_, other.ctx_), "EVP_MD_CTX_copy_ex");
}

std::string Sha256::HexSum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Check(copy != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  Check(EVP_MD_CTX_copy_ex(copy, ctx_), "EVP_MD_CTX_copy_ex");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Check(EVP_DigestFinal_ex(copy, digest, &length), "EVP_DigestFinal_ex");
  EVP_MD_CTX_free(copy);
  return commons::crypto::primitives::HexEncode({reinterpret_cast<const char*>(digest), length});
}

std::string Sha256Hex(std::span<const char> data) {
  Sha256 h;
  h.Update(data);
  return h.HexSum();
}

}  // namespace ferrant::blob
