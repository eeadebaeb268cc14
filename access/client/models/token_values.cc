#include "access/client/models/token_values.h"

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::models {

std::string TokenValues::GetScopesString() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  return out;
}

void TokenValues::UnmarshalString(std::string_view text) {
  values = commons::stringutil::Split(text, " ");
}

std::string TokenValues::MarshalJson() const {
  return nlohmann::json(GetScopesString())
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

commons::Status TokenValues::UnmarshalJson(std::string_view json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "token values are not JSON"));
  }
  if (!parsed.is_string()) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "cannot read JSON %s as token values",
                                               std::string_view(parsed.type_name())));
  }
  UnmarshalString(parsed.get_ref<const std::string&>());
  return {};
}

void to_json(nlohmann::json& j, const TokenValues& v) { j = v.GetScopesString(); }

void from_json(const nlohmann::json& j, TokenValues& v) {
  v.UnmarshalString(j.get_ref<const std::string&>());
}

}  // namespace access_client::models
