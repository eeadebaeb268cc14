// Streaming SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA instructions where
// present; the one-shot digest of a whole text is primitives::Sha256Hex. One Sha256 belongs to one
// task at a time.
#pragma once

#include <span>
#include <string>

struct evp_md_ctx_st;

namespace commons::crypto::primitives {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Any contiguous bytes: a string, a string_view, a span (a string literal counts its NUL).
  void Update(std::span<const char> data);
  // Starts a new digest.
  void Reset();
  // Continues from where `other` stands.
  void CopyFrom(const Sha256& other);
  // The digest of everything added since the last Reset, as 64 lower-case hex characters. The
  // state is kept, so more may be added afterwards.
  std::string HexSum() const;

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace commons::crypto::primitives
