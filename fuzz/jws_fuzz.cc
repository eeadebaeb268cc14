// fuzz_jws: the compact JWS reader on arbitrary text, checked with every key kind it verifies
// with (RSA, the three EC curves, an HMAC secret). Each outcome must be one of the three that
// Parse promises, and a token that verifies must be the canonical encoding of what it carries:
// decoding and re-encoding each segment gives back the text received, so no second spelling of a
// signed token verifies. The fuzzer cannot forge signatures, so the input is also signed here
// with the HMAC secret: its first two segments are kept, the signature is computed, and the
// first byte of the input's third segment respells the signature's last character (the place
// where a loose decoder accepts other spellings of the same bytes).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "commons/crypto/jws/jws.h"
#include "commons/crypto/jws/known_answers_test.h"
#include "commons/crypto/primitives.h"
#include "fuzz_common.h"

namespace {

namespace jws = commons::crypto::jws;
namespace td = commons::crypto::jws::testdata;
using commons::crypto::primitives::Base64UrlDecode;
using commons::crypto::primitives::Base64UrlEncode;

std::string Unb64(std::string_view s) {
  auto bytes = Base64UrlDecode(s, false);
  if (!bytes) fuzz::Fail("test key is not base64url");
  return *bytes;
}

struct Keys {
  std::vector<jws::PublicKey> public_keys;
  jws::HmacSecret secret{""};

  Keys() : secret(Unb64(td::kSecret)) {
    for (auto der : {td::kRsaSpkiDer, td::kEcP256SpkiDer, td::kEcP384SpkiDer, td::kEcP521SpkiDer}) {
      auto key = jws::PublicKeyFromSpkiDer(Unb64(der));
      if (!key) fuzz::Fail("test key: " + key.error().message());
      public_keys.push_back(*key);
    }
  }
};

const Keys& TheKeys() {
  static const Keys* keys = new Keys();
  return *keys;
}

void CheckCanonical(const jws::Token& token, std::string_view compact) {
  if (token.raw != compact) fuzz::Fail("raw differs from the text parsed");
  const size_t first = compact.find('.');
  const size_t second = compact.find('.', first + 1);
  const std::string_view segments[] = {compact.substr(0, first),
                                       compact.substr(first + 1, second - first - 1),
                                       compact.substr(second + 1)};
  for (std::string_view segment : segments) {
    auto bytes = Base64UrlDecode(segment, false);
    if (!bytes) fuzz::Fail("a verified segment does not decode");
    if (Base64UrlEncode(*bytes, false) != segment) {
      fuzz::Fail("a verified token is not the canonical encoding: segment '" +
                 std::string(segment) + "'");
    }
  }
  if (token.SigningInput() != compact.substr(0, second)) fuzz::Fail("signing input");
  if (token.signature != segments[2]) fuzz::Fail("signature segment");
  if (Base64UrlEncode(token.signature_bytes, false) != segments[2]) fuzz::Fail("signature bytes");
  // What was signed is what the token says: the claims re-read from the signed bytes agree.
  auto claims = nlohmann::json::parse(Unb64(segments[1]), nullptr, false);
  if (claims != *token.claims) fuzz::Fail("claims differ from the signed payload");
}

template <class Key>
void CheckParse(std::string_view compact, const Key& key) {
  jws::ParseResult r = jws::Parse(compact, key);
  if (!r.token) {
    if (!r.error || &r.error->kind() != &jws::kInvalidToken)
      fuzz::Fail("no token, no invalid kind");
    return;
  }
  if (!r.token->header || !r.token->claims || !r.token->header->is_object() ||
      !r.token->claims->is_object()) {
    fuzz::Fail("token without header or claims objects");
  }
  if (r.error) {
    if (&r.error->kind() != &jws::kBadSignature)
      fuzz::Fail("token with an error not bad signature");
    return;
  }
  CheckCanonical(*r.token, compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& keys = TheKeys();
  const std::string input(reinterpret_cast<const char*>(data), size);

  for (const auto& key : keys.public_keys) CheckParse(input, key);
  CheckParse(input, keys.secret);

  // The input's first two segments, as they stand, signed here.
  const size_t first = input.find('.');
  if (first == std::string::npos) return 0;
  const size_t second = input.find('.', first + 1);
  if (second == std::string::npos) return 0;
  const std::string signing_input = input.substr(0, second);
  const std::string tail = input.substr(second + 1);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const std::string& secret = keys.secret.bytes();
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &mac_len) == nullptr) {
    fuzz::Fail("HMAC");
  }
  std::string signature =
      Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len), false);
  // The input's third segment respells the signature's last character, and may pad it.
  if (!tail.empty()) signature.back() = tail[0];
  if (tail.size() > 1 && tail[1] == '=') signature += "=";
  CheckParse(signing_input + "." + signature, keys.secret);
  return 0;
}
