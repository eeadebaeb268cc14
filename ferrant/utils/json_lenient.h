// JSON as ferrant's peers read and write it. Reading is lenient: the first JSON value of a text
// counts and whatever follows it is ignored; unknown keys are ignored; an absent key or null
// leaves the field as it was; a key matches without regard to ASCII case when no exact match
// exists. A value of the wrong type is an error worded as the sending services word it
// ("json: cannot unmarshal <type> into field <field> of type <type>"). Writing is compact, keys
// in the order they were set; text that is not UTF-8 is replaced rather than failing the write.
//
//   auto value = utils::ParseFirstJsonValue(body);
//   if (!value) return Unexpected(value.error());
//   if (value->is_null()) return req;
//   if (auto s = utils::CheckJsonObject(*value, "Request"); !s) return Unexpected(s.error());
//   if (auto s = utils::ReadJsonString(*value, "path", "Request.path", req.Path); !s) ...
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/io/reader.h"

namespace ferrant::utils {

// The longest JSON body read whole: two BlobInfos of a blob of several hundred GB in 1 MB parts.
inline constexpr size_t kMaxJsonBodySize = size_t{256} << 20;

// The rest of `body` as text for the parser; an error of kind kInvalidArgument ("request body
// longer than <limit> bytes") as soon as it passes `limit`, so a peer cannot fill the memory.
commons::Result<std::string> ReadJsonBody(commons::io::Reader& body,
                                          size_t limit = kMaxJsonBodySize);

// The next JSON value of `in`; the stream stops right after it, so values may follow each other.
// A text that is no JSON value is "invalid JSON: <parser message>".
commons::Result<nlohmann::json> ReadJsonValue(std::istream& in);
// The first JSON value of `text`, read in place.
commons::Result<nlohmann::json> ParseFirstJsonValue(std::string_view text);

// Equal but for ASCII case: how a key that has no exact match is matched.
bool JsonKeyMatches(std::string_view key, std::string_view name);

// The member under `name`: the exact key, else one that differs only in ASCII case; null when
// there is none or `object` is no object.
const nlohmann::json* JsonMember(const nlohmann::json& object, std::string_view name);

// "json: cannot unmarshal <value's type> into field <field> of type <type>".
commons::Error JsonFieldTypeError(const nlohmann::json& value, std::string_view field,
                                  std::string_view type);

// An error unless `value` is an object (callers accept null before they get here):
// "json: cannot unmarshal <value's type> into value of type <type>".
commons::Status CheckJsonObject(const nlohmann::json& value, std::string_view type);

// Each reads `name` of `object` into `out`, leaving it as it was when the key is absent or null;
// `field` names it in errors ("Request.path").
commons::Status ReadJsonString(const nlohmann::json& object, std::string_view name,
                               std::string_view field, std::string& out);
commons::Status ReadJsonInt64(const nlohmann::json& object, std::string_view name,
                              std::string_view field, int64_t& out);
commons::Status ReadJsonStringList(const nlohmann::json& object, std::string_view name,
                                   std::string_view field, std::vector<std::string>& out);

std::string DumpJson(const nlohmann::ordered_json& value);

}  // namespace ferrant::utils
