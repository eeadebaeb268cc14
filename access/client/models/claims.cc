#include "access/client/models/claims.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "access/client/utils/time.h"

namespace access_client::models {
namespace {

const nlohmann::json* Find(const nlohmann::json& claims, std::string_view name) {
  if (!claims.is_object()) return nullptr;
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : &*it;
}

int64_t Truncate(double d) {
  constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
  if (d >= kMax) return std::numeric_limits<int64_t>::max();
  if (d <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

std::string ClaimString(const nlohmann::json& claims, std::string_view name) {
  const nlohmann::json* v = Find(claims, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<int64_t> ClaimInt(const nlohmann::json& claims, std::string_view name) {
  const nlohmann::json* v = Find(claims, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return Truncate(v->get<double>());
  return std::nullopt;
}

std::vector<std::string> ClaimStrings(const nlohmann::json& claims, std::string_view name) {
  std::vector<std::string> out;
  const nlohmann::json* v = Find(claims, name);
  if (v == nullptr) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
  } else if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

std::optional<ValidationError> AccessClaims::Valid(int64_t now) const {
  static const nlohmann::json kNone = nlohmann::json::object();
  const nlohmann::json& claims = claims_ ? *claims_ : kNone;
  ValidationError err;
  // A present claim of another type is no time at all: refused rather than read as absent.
  if (claims.is_object() && claims.contains("exp")) {
    auto exp = ClaimInt(claims, "exp");
    if (!exp || *exp <= 0 || now >= *exp) {
      err.Errors |= kValidationErrorExpired;
      err.Text = "Token is expired";
    }
  }
  if (claims.is_object() && claims.contains("nbf")) {
    auto nbf = ClaimInt(claims, "nbf");
    if (!nbf || now < *nbf) {
      err.Errors |= kValidationErrorNotValidYet;
      err.Text = "Token is not valid yet";
    }
  }
  if (NoErrors(err)) return std::nullopt;
  return err;
}

std::optional<ValidationError> AccessClaims::Valid() const { return Valid(utils::NowUTCSeconds()); }

}  // namespace access_client::models
