// Small helpers of the Depotry stand-in: SHA-256 over a stream of chunks and checksum texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace standins::depotry {

// SHA-256 fed chunk by chunk; HexDigest ends it. Not thread-safe: one owner.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest in lower-case hexadecimal; call once.
  std::string HexDigest();

 private:
  EVP_MD_CTX* ctx_;
};

std::string Sha256Hex(std::string_view data);

// True for exactly 64 hexadecimal digits in lower case: the only form a blob name takes.
bool IsSha256Hex(std::string_view text);

}  // namespace standins::depotry
