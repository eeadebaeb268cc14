// JSON forms of Part, Parts and BlobInfo.
//
// Writing is compact with the keys in declared order:
//   {"checksum":"…","parts":{"parts_list":[{"checksum":"…","start":0,"end":30}],
//    "checksums_ordinal":{"…":0}},"version":"1"}
// An empty list is written as [] and an absent Parts as null; the index keys come out sorted.
//
// Reading is lenient: the first JSON value of the text counts and anything after it is ignored;
// unknown keys are ignored; absent keys and null give empty values; keys match without regard to
// case when no exact match exists. A value of the wrong type (a text where a number belongs, a
// fraction for an offset) is an error. The received "checksums_ordinal" is not trusted: the index
// is rebuilt from "parts_list" (first occurrence wins), so it always agrees with the list.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/error.h"
#include "ferrant/blob/parts.h"

namespace ferrant::blob {

std::string ToJson(const Part& part);
std::string ToJson(const Parts& parts);
std::string ToJson(const BlobInfo& info);

commons::Result<Part> PartFromJson(std::string_view text);
commons::Result<Parts> PartsFromJson(std::string_view text);
commons::Result<BlobInfo> BlobInfoFromJson(std::string_view text);

// The same as values, for records that embed them.
nlohmann::ordered_json ToJsonValue(const Part& part);
nlohmann::ordered_json ToJsonValue(const Parts& parts);
nlohmann::ordered_json ToJsonValue(const BlobInfo& info);

commons::Result<Part> PartFromJsonValue(const nlohmann::json& value);
commons::Result<Parts> PartsFromJsonValue(const nlohmann::json& value);
commons::Result<BlobInfo> BlobInfoFromJsonValue(const nlohmann::json& value);

}  // namespace ferrant::blob
