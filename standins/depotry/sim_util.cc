#include "standins/depotry/sim_util.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "commons/crypto/primitives.h"

namespace standins::depotry {

namespace {

// Failing to set up a digest means the crypto library itself is broken; nothing can go on.
void CheckDigest(int ok, const char* what) {
  if (ok != 1) {
    std::fprintf(stderr, "depotry-sim: %s failed\n", what);
    std::abort();
  }
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  CheckDigest(ctx_ != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  CheckDigest(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(const void* data, size_t size) {
  if (size > 0) CheckDigest(EVP_DigestUpdate(ctx_, data, size), "EVP_DigestUpdate");
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  CheckDigest(EVP_DigestFinal_ex(ctx_, md, &len), "EVP_DigestFinal_ex");
  return commons::crypto::primitives::HexEncode({reinterpret_cast<const char*>(md), len});
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace standins::depotry
