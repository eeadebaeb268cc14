// A list of scopes or audiences whose JSON form is one JSON string, the elements joined by one
// blank. Reading splits at every blank and keeps empty pieces: "" is one empty element, "a  b" is
// a, "" and b. A plain value: concurrent reads are safe, writes need the caller's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/error.h"

namespace access_client::models {

struct TokenValues {
  std::vector<std::string> values;

  // The elements joined by single blanks.
  std::string GetScopesString() const;
  // Replaces the elements with the pieces of the text.
  void UnmarshalString(std::string_view text);
  // The JSON form, a JSON string.
  std::string MarshalJson() const;
  // Reads the JSON form; a value that is not one JSON string is the reader's error and leaves the
  // list unchanged.
  commons::Status UnmarshalJson(std::string_view json);

  bool operator==(const TokenValues&) const = default;
};

// For records that nlohmann::json writes and reads; from_json throws the reader's type error for
// a value that is not a string.
void to_json(nlohmann::json& j, const TokenValues& v);
void from_json(const nlohmann::json& j, TokenValues& v);

}  // namespace access_client::models
