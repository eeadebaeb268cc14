// The claims of an access token and the checks of its time claims.
//
// Claims are one JSON object, parsed once and only read, shared by every copy (safe to read from
// any number of threads). A claim of another JSON type than the reader expects counts as absent;
// numbers of any JSON form are truncated toward zero (values beyond the 64-bit range are held at
// its ends). Times are Unix seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace access_client::models {

using ClaimsPtr = std::shared_ptr<const nlohmann::json>;

// The claim as text when it is a JSON string, else empty.
std::string ClaimString(const nlohmann::json& claims, std::string_view name);
// The claim as an integer when it is a JSON number, else none.
std::optional<int64_t> ClaimInt(const nlohmann::json& claims, std::string_view name);
// A JSON string as a list of itself; the string elements of a JSON array in order; else empty.
std::vector<std::string> ClaimStrings(const nlohmann::json& claims, std::string_view name);

// Flags of a ValidationError.
inline constexpr uint32_t kValidationErrorExpired = 1u << 0;
inline constexpr uint32_t kValidationErrorNotValidYet = 1u << 1;

struct ValidationError {
  uint32_t Errors = 0;
  std::string Text;  // of the last failed check
};

class AccessClaims {
 public:
  // Null claims hold nothing: every claim is missing.
  explicit AccessClaims(ClaimsPtr claims) : claims_(std::move(claims)) {}

  // The time claims at `now`. "exp", when present, must be a positive number above now (a token
  // whose "exp" is the current second has expired): "Token is expired". "nbf", when present, must
  // be a number at most now: "Token is not valid yet". Both checked, the text of the last failed
  // one kept; none when both pass. A token without "exp" never expires.
  std::optional<ValidationError> Valid(int64_t now) const;
  std::optional<ValidationError> Valid() const;
  static bool NoErrors(const ValidationError& err) { return err.Errors == 0; }

  const ClaimsPtr& claims() const { return claims_; }

 private:
  ClaimsPtr claims_;
};

}  // namespace access_client::models
