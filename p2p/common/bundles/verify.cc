#include "p2p/common/bundles/verify.h"

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/bundles/openpgp_key.h"

namespace p2p::common::bundles {

namespace jws = commons::crypto::jws;

namespace {

commons::Error Stacked(commons::Error e) { return e.WithDetail(commons::CurrentStackTrace()); }

template <class... Args>
commons::Error Refused(std::string_view format, const Args&... args) {
  return Stacked(commons::Errorf(commons::kinds::kUnauthenticated, format, args...));
}

// The text of a JSON value in a refusal: a number as floating point ("%v": 5 gives 5), null as
// "<nil>", a list as its items' texts in "[...]" with blanks between them, an object as
// "map[...]" holding "key:value" texts in key order with blanks between them.
std::string ValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return commons::Sprintf("%v", v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += ValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : v.items()) {  // nlohmann::json keeps keys sorted
        if (!first) out.push_back(' ');
        first = false;
        out += key + ":" + ValueText(value);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

// The key the token's header names; the checks run in the order a token's fault is reported.
commons::Result<jws::PublicKey> SelectKey(const jws::Token& token,
                                          const bundles::KidToKeyMap& decoded) {
  auto kid = token.header->find("kid");
  if (kid == token.header->end())
    return commons::Unexpected(Refused("kid was not found in token header"));
  if (!kid->is_string()) {
    return commons::Unexpected(Refused("kid is not a string: %v", ValueText(*kid)));
  }
  const auto& id = kid->get_ref<const std::string&>();
  auto entry = decoded.find(id);
  if (entry == decoded.end())
    return commons::Unexpected(Refused("no key was found for kid %s", id));
  auto key = ReadPrimaryPublicKey(entry->second);
  if (!key) return commons::Unexpected(Stacked(key.error()));
  if (!key->has_value()) return commons::Unexpected(Refused("no key was found for kid %s", id));
  return std::move(**key);
}

class ServiceImpl : public Service {
 public:
  commons::Result<bundles::ReleaseBundleModel> Verify(const bundles::KidToKeyMap& kidToKeyMap,
                                                    std::string_view token) const override {
    auto decoded = GetKidToKeyMapDecoded(kidToKeyMap);
    if (!decoded) return commons::Unexpected(decoded.error());
    return VerifyJwtToken(*decoded, token);
  }
};

}  // namespace

std::unique_ptr<Service> NewService() { return std::make_unique<ServiceImpl>(); }

commons::Result<bundles::KidToKeyMap> GetKidToKeyMapDecoded(const bundles::KidToKeyMap& kidToKeyMap) {
  bundles::KidToKeyMap decoded;
  for (const auto& [kid, value] : kidToKeyMap) {
    auto text = commons::crypto::primitives::Base64StdDecode(value);
    if (!text) {
      return commons::Unexpected(
          Stacked(commons::Errorf(commons::kinds::kInvalidArgument,
                                  "failed to base64 decode kid %s: %w", kid, text.error())));
    }
    decoded.emplace(kid, std::move(*text));
  }
  return decoded;
}

commons::Result<bundles::ReleaseBundleModel> VerifyJwtToken(const bundles::KidToKeyMap& decoded,
                                                          std::string_view bundleTokenStr) {
  auto token = jws::Decode(bundleTokenStr);
  if (!token) return commons::Unexpected(Stacked(token.error()));
  auto key = SelectKey(*token, decoded);
  if (!key) return commons::Unexpected(key.error());
  if (auto ok = jws::VerifySignature(*token, *key); !ok) {
    return commons::Unexpected(Stacked(ok.error()));
  }
  // Only a payload whose signature verified is interpreted.
  auto model = bundles::DecodeReleaseBundleModel(*token->claims);
  if (!model) {
    return commons::Unexpected(Stacked(
        commons::Error(commons::kinds::kInvalidArgument,
                       "token payload could not be cast to release bundle model", model.error())));
  }
  return std::move(*model);
}

}  // namespace p2p::common::bundles
