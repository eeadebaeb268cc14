#include "p2p/common/bundles/openpgp_key.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace p2p::common::bundles {

namespace jws = commons::crypto::jws;

namespace {

struct FfiDeleter {
  void operator()(rnp_ffi_st* p) const { rnp_ffi_destroy(p); }
};
struct InputDeleter {
  void operator()(rnp_input_st* p) const { rnp_input_destroy(p); }
};
struct KeyDeleter {
  void operator()(rnp_key_handle_st* p) const { rnp_key_handle_destroy(p); }
};
struct BufferDeleter {
  void operator()(char* p) const { rnp_buffer_destroy(p); }
};
using FfiPtr = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using InputPtr = std::unique_ptr<rnp_input_st, InputDeleter>;
using KeyPtr = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;
using BufferPtr = std::unique_ptr<char, BufferDeleter>;

commons::Error RnpError(rnp_result_t r) {
  return commons::Error(commons::kinds::kInvalidArgument, rnp_result_to_string(r));
}

commons::Error KeyError(std::string_view format, std::string_view what) {
  return commons::Errorf(commons::kinds::kInvalidArgument, format, what);
}

// A JSON text that librnp handed over, parsed and released.
commons::Result<nlohmann::json> TakeJson(char* raw) {
  BufferPtr owned(raw);
  if (raw == nullptr) return nlohmann::json::object();
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return commons::Unexpected(
        commons::Error(commons::kinds::kInternal, "librnp answered no JSON object"));
  }
  return j;
}

commons::Result<std::string> MpiBytes(const nlohmann::json& mpis, const char* name) {
  auto it = mpis.find(name);
  if (it == mpis.end() || !it->is_string()) {
    return commons::Unexpected(KeyError("OpenPGP key without its number %s", name));
  }
  return commons::crypto::primitives::HexDecode(it->get<std::string>());
}

std::string TextOf(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

commons::Result<jws::PublicKey> FromNumbers(const nlohmann::json& key) {
  const std::string type = TextOf(key, "type");
  nlohmann::json mpis = nlohmann::json::object();
  if (auto pub = key.find("public key"); pub != key.end() && pub->is_object()) {
    if (auto m = pub->find("mpis"); m != pub->end() && m->is_object()) mpis = *m;
  }
  if (type == "RSA") {
    auto n = MpiBytes(mpis, "n");
    if (!n) return commons::Unexpected(n.error());
    auto e = MpiBytes(mpis, "e");
    if (!e) return commons::Unexpected(e.error());
    return jws::RsaPublicKey(*n, *e);
  }
  if (type == "ECDSA") {
    const std::string curve = TextOf(key, "curve");
    jws::Curve c;
    if (curve == "NIST P-256") {
      c = jws::Curve::kP256;
    } else if (curve == "NIST P-384") {
      c = jws::Curve::kP384;
    } else if (curve == "NIST P-521") {
      c = jws::Curve::kP521;
    } else {
      return commons::Unexpected(KeyError("ECDSA key on curve %s cannot verify tokens", curve));
    }
    auto point = MpiBytes(mpis, "point");
    if (!point) return commons::Unexpected(point.error());
    return jws::EcPublicKey(c, *point);
  }
  return commons::Unexpected(KeyError("OpenPGP key of type %s cannot verify tokens", type));
}

}  // namespace

commons::Result<std::optional<jws::PublicKey>> ReadPrimaryPublicKey(std::string_view armored) {
  // librnp reads past the end of an empty memory input.
  if (armored.empty()) return std::nullopt;
  rnp_ffi_t raw_ffi = nullptr;
  if (rnp_result_t r = rnp_ffi_create(&raw_ffi, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG); r) {
    return commons::Unexpected(RnpError(r));
  }
  FfiPtr ffi(raw_ffi);
  rnp_input_t raw_input = nullptr;
  if (rnp_result_t r = rnp_input_from_memory(
          &raw_input, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
      r) {
    return commons::Unexpected(RnpError(r));
  }
  InputPtr input(raw_input);
  char* raw_results = nullptr;
  if (rnp_result_t r =
          rnp_import_keys(ffi.get(), input.get(),
                          RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &raw_results);
      r) {
    rnp_buffer_destroy(raw_results);
    return commons::Unexpected(RnpError(r));
  }
  auto results = TakeJson(raw_results);
  if (!results) return commons::Unexpected(results.error());
  auto keys = results->find("keys");
  if (keys == results->end() || !keys->is_array()) return std::nullopt;
  // The import lists keys in the order the ring holds them: the first primary key is the first
  // entity's.
  for (const auto& entry : *keys) {
    const std::string fingerprint = entry.is_object() ? TextOf(entry, "fingerprint") : "";
    if (fingerprint.empty()) continue;
    rnp_key_handle_t raw_key = nullptr;
    if (rnp_result_t r = rnp_locate_key(ffi.get(), "fingerprint", fingerprint.c_str(), &raw_key);
        r) {
      return commons::Unexpected(RnpError(r));
    }
    KeyPtr key(raw_key);
    if (!key) continue;
    bool primary = false;
    if (rnp_result_t r = rnp_key_is_primary(key.get(), &primary); r) {
      return commons::Unexpected(RnpError(r));
    }
    if (!primary) continue;
    char* raw_json = nullptr;
    if (rnp_result_t r = rnp_key_to_json(key.get(), RNP_JSON_PUBLIC_MPIS, &raw_json); r) {
      rnp_buffer_destroy(raw_json);
      return commons::Unexpected(RnpError(r));
    }
    auto json = TakeJson(raw_json);
    if (!json) return commons::Unexpected(json.error());
    auto built = FromNumbers(*json);
    if (!built) return commons::Unexpected(built.error());
    return std::optional<jws::PublicKey>(std::move(*built));
  }
  return std::nullopt;
}

}  // namespace p2p::common::bundles
