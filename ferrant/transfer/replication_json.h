// JSON as the transfer routes read and write it. Reading is lenient: the first JSON value of a
// body counts and whatever follows it is ignored; unknown keys are ignored; an absent key or null
// leaves the field empty; a key matches without regard to case when no exact match exists. A
// value of the wrong type is an error worded as the sending services expect
// ("json: cannot unmarshal <type> into field <field> of type <type>"). Writing is compact, keys in
// the order they were set; text that is not UTF-8 is replaced rather than failing the reply.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"

namespace ferrant::transfer::json {

commons::Result<nlohmann::json> ParseFirstValue(std::string_view text);

// The member under `name`: the exact key, else one that differs only in ASCII case; null when
// there is none.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name);

// An error unless `value` is an object (null is accepted by the callers before they get here).
commons::Status CheckObject(const nlohmann::json& value, std::string_view type);

// Each reads `name` of `object` into `out`, leaving it as it was when the key is absent or null.
commons::Status ReadString(const nlohmann::json& object, std::string_view name,
                           std::string_view field, std::string& out);
commons::Status ReadInt64(const nlohmann::json& object, std::string_view name,
                          std::string_view field, int64_t& out);
commons::Status ReadStringList(const nlohmann::json& object, std::string_view name,
                               std::string_view field, std::vector<std::string>& out);

std::string Dump(const nlohmann::ordered_json& value);

}  // namespace ferrant::transfer::json
