#include "access/client/join/join_key.h"

#include <nlohmann/json.hpp>

#include "commons/crypto/crypto.h"
#include "commons/crypto/jws/jws.h"

namespace access_client::join {

commons::Result<std::string> HexDecodeAndPad(std::string_view key, size_t blockSize) {
  auto decoded = commons::crypto::DecodeSecretKeyFromHex(key);
  if (!decoded) return commons::Unexpected(decoded.error());
  std::string bytes = (*decoded)->Value();
  if (blockSize == 0) return bytes;
  size_t pad = bytes.empty() ? blockSize : (blockSize - bytes.size() % blockSize) % blockSize;
  bytes.append(pad, static_cast<char>(pad));
  return bytes;
}

commons::Result<std::string> GetKeyId(std::string_view joinKey) {
  auto decoded = commons::crypto::DecodeSecretKeyFromHex(joinKey);
  if (!decoded) return commons::Unexpected(decoded.error());
  return (*decoded)->Id();
}

commons::Result<std::string> GetSigningKey(std::string_view joinKey) {
  return HexDecodeAndPad(joinKey, MinBytesLength);
}

std::string JoinClaims::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (ExpiresAt != 0) j["exp"] = ExpiresAt;
  if (!Id.empty()) j["jti"] = Id;
  if (IssuedAt != 0) j["iat"] = IssuedAt;
  if (!Issuer.empty()) j["iss"] = Issuer;
  if (!NodeId.empty()) j["node_id"] = NodeId;
  if (!ServiceId.empty()) j["service_id"] = ServiceId;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JoinClaims NewJoinClaims(std::string_view serviceId, std::string_view nodeId, int64_t nowMillis) {
  JoinClaims claims;
  claims.IssuedAt = nowMillis;
  claims.ExpiresAt = nowMillis + kJoinTokenLifetimeMillis;
  claims.Id = claims.Issuer = claims.NodeId = std::string(nodeId);
  claims.ServiceId = std::string(serviceId);
  return claims;
}

commons::Result<std::string> SignWithJoinKey(std::string_view claimsJson,
                                             std::string_view joinKey) {
  auto signingKey = GetSigningKey(joinKey);
  if (!signingKey) return commons::Unexpected(signingKey.error());
  auto kid = GetKeyId(joinKey);
  if (!kid) return commons::Unexpected(kid.error());
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"kid", *kid}, {"typ", "JWT"}};
  return commons::crypto::jws::SignHs256(header.dump(), claimsJson,
                                         commons::crypto::jws::HmacSecret(std::move(*signingKey)));
}

commons::Result<std::string> CreateJoinRequestSignedPayload(std::string_view serviceId,
                                                            std::string_view nodeId,
                                                            std::string_view joinKey,
                                                            int64_t nowMillis) {
  return SignWithJoinKey(NewJoinClaims(serviceId, nodeId, nowMillis).ToJson(), joinKey);
}

}  // namespace access_client::join
