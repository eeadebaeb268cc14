#include "commons/crypto/primitives.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "commons/base/format.h"

namespace commons::crypto::primitives {
namespace {

constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64StdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, -1 for bytes outside it.
constexpr std::array<int8_t, 256> MakeBase64Table(const char* alphabet) {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr std::array<int8_t, 256> kBase64UrlTable = MakeBase64Table(kBase64UrlAlphabet);
constexpr std::array<int8_t, 256> kBase64StdTable = MakeBase64Table(kBase64StdAlphabet);

Error Base64Error(size_t offset) {
  return Errorf(kinds::kInvalidArgument, "illegal base64 data at input byte %d", offset);
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const EVP_CIPHER* GcmCipher(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
  }
  return nullptr;
}

const EVP_CIPHER* CbcCipher(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
  }
  return nullptr;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error CipherFailure(std::string_view what) {
  return Errorf(kinds::kInternal, "%s failed in the cipher library", what);
}

// The cipher library takes int lengths; configuration values never come near the limit.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return Unexpected(
          Errorf(kinds::kInvalidArgument, "invalid hex byte: %q", std::string_view(&bad, 1)));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < hex.size()) {
    if (HexValue(hex[i]) < 0) {
      return Unexpected(Errorf(kinds::kInvalidArgument, "invalid hex byte: %q", hex.substr(i, 1)));
    }
    return Unexpected(Errorf(kinds::kInvalidArgument, "odd length hex string"));
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string Sha1Hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

namespace {

std::string Base64EncodeWith(const char* alphabet, std::string_view bytes, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (padded) out.append("==");
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (padded) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes, bool padded) {
  return Base64EncodeWith(kBase64UrlAlphabet, bytes, padded);
}

std::string Base64StdEncode(std::string_view bytes) {
  return Base64EncodeWith(kBase64StdAlphabet, bytes, true);
}

namespace {

// Decodes into `out`; on failure answers the offset of the offending byte.
std::optional<size_t> Base64DecodeWith(const std::array<int8_t, 256>& table, std::string_view text,
                                       bool padded, std::string& out) {
  size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return text.size();
    // With whole quanta, one or two "=" leave exactly the 3 or 2 characters a partial quantum
    // needs; any other "=" is rejected as a character below.
    for (int pad = 0; pad < 2 && data_len > 0 && text[data_len - 1] == '='; ++pad) --data_len;
  }
  if (data_len % 4 == 1) return data_len - 1;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> Base64UrlDecode(std::string_view text, bool padded) {
  std::string out;
  if (auto bad = Base64DecodeWith(kBase64UrlTable, text, padded, out)) {
    return Unexpected(Base64Error(*bad));
  }
  return out;
}

Result<std::string> Base64StdDecode(std::string_view text) {
  std::string out;
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    if (auto bad = Base64DecodeWith(kBase64StdTable, text, true, out)) {
      return Unexpected(Base64Error(*bad));
    }
    return out;
  }
  // Line breaks are dropped; an error names the offending byte's place in the text as given.
  std::string joined;
  std::vector<size_t> origin;
  joined.reserve(text.size());
  origin.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    joined.push_back(text[i]);
    origin.push_back(i);
  }
  origin.push_back(text.size());
  if (auto bad = Base64DecodeWith(kBase64StdTable, joined, true, out)) {
    return Unexpected(Base64Error(origin[*bad]));
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!FitsInt(n) || RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) {
    return Unexpected(CipherFailure("reading random bytes"));
  }
  return out;
}

Status CheckAesKey(std::string_view key) {
  if (GcmCipher(key.size()) == nullptr) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "invalid AES key size: %d bytes", key.size()));
  }
  return {};
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plain) {
  if (auto ok = CheckAesKey(key); !ok) return Unexpected(ok.error());
  if (nonce.size() != kGcmNonceSize || !FitsInt(plain.size())) {
    return Unexpected(Errorf(kinds::kInvalidArgument, "invalid AES-GCM input size"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + kGcmTagSize, '\0');
  int len = 0;
  int final_len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(out), &len, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          Bytes(out) + plain.size()) != 1) {
    return Unexpected(CipherFailure("AES-GCM encryption"));
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  if (auto ok = CheckAesKey(key); !ok) return Unexpected(ok.error());
  if (nonce.size() != kGcmNonceSize || !FitsInt(sealed.size())) {
    return Unexpected(Errorf(kinds::kInvalidArgument, "invalid AES-GCM input size"));
  }
  if (sealed.size() < kGcmTagSize) {
    return Unexpected(Errorf(kinds::kDataLoss, "message authentication failed"));
  }
  const size_t text_size = sealed.size() - kGcmTagSize;
  // The tag is handed over through a mutable pointer; keep a copy.
  std::string tag(sealed.substr(text_size));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(text_size, '\0');
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(sealed), static_cast<int>(text_size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return Unexpected(CipherFailure("AES-GCM decryption"));
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + len, &final_len) != 1) {
    return Unexpected(Errorf(kinds::kDataLoss, "message authentication failed"));
  }
  return out;
}

Result<std::string> AesCbcDecryptRaw(std::string_view key, std::string_view iv,
                                     std::string_view cipher_text) {
  if (auto ok = CheckAesKey(key); !ok) return Unexpected(ok.error());
  if (iv.size() != kAesBlockSize || cipher_text.size() % kAesBlockSize != 0 ||
      !FitsInt(cipher_text.size())) {
    return Unexpected(Errorf(kinds::kInvalidArgument, "invalid AES-CBC input size"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(cipher_text.size() + kAesBlockSize, '\0');
  int len = 0;
  int final_len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), CbcCipher(key.size()), nullptr, Bytes(key), Bytes(iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(cipher_text),
                        static_cast<int>(cipher_text.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + len, &final_len) != 1) {
    return Unexpected(CipherFailure("AES-CBC decryption"));
  }
  out.resize(static_cast<size_t>(len + final_len));
  return out;
}

}  // namespace commons::crypto::primitives
