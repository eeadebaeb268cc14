#include "ferrant/blob/parts_json.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "ferrant/utils/json_lenient.h"

namespace ferrant::blob {

using nlohmann::json;
using nlohmann::ordered_json;
using utils::CheckJsonObject;
using utils::JsonFieldTypeError;
using utils::JsonMember;
using utils::ReadJsonInt64;
using utils::ReadJsonString;

ordered_json ToJsonValue(const Part& part) {
  ordered_json out = ordered_json::object();
  out["checksum"] = part.Checksum;
  out["start"] = part.Start;
  out["end"] = part.End;
  return out;
}

ordered_json ToJsonValue(const Parts& parts) {
  ordered_json list = ordered_json::array();
  for (const auto& part : parts.PartsList) list.push_back(ToJsonValue(*part));
  // ChecksumsOrdinal is ordered by key, so the index is written with its keys sorted.
  ordered_json index = ordered_json::object();
  for (const auto& [checksum, position] : parts.ChecksumsOrdinal) index[checksum] = position;
  ordered_json out = ordered_json::object();
  out["parts_list"] = std::move(list);
  out["checksums_ordinal"] = std::move(index);
  return out;
}

ordered_json ToJsonValue(const BlobInfo& info) {
  ordered_json out = ordered_json::object();
  out["checksum"] = info.Checksum;
  out["parts"] = info.Parts ? ToJsonValue(*info.Parts) : ordered_json(nullptr);
  out["version"] = info.Version;
  return out;
}

std::string ToJson(const Part& part) { return utils::DumpJson(ToJsonValue(part)); }
std::string ToJson(const Parts& parts) { return utils::DumpJson(ToJsonValue(parts)); }
std::string ToJson(const BlobInfo& info) { return utils::DumpJson(ToJsonValue(info)); }

commons::Result<Part> PartFromJsonValue(const json& value) {
  Part part;
  if (value.is_null()) return part;
  if (auto s = CheckJsonObject(value, "Part"); !s) return commons::Unexpected(s.error());
  if (auto s = ReadJsonString(value, "checksum", "Part.checksum", part.Checksum); !s) {
    return commons::Unexpected(s.error());
  }
  if (auto s = ReadJsonInt64(value, "start", "Part.start", part.Start); !s) {
    return commons::Unexpected(s.error());
  }
  if (auto s = ReadJsonInt64(value, "end", "Part.end", part.End); !s) {
    return commons::Unexpected(s.error());
  }
  return part;
}

commons::Result<Parts> PartsFromJsonValue(const json& value) {
  Parts parts;
  if (value.is_null()) return parts;
  if (auto s = CheckJsonObject(value, "Parts"); !s) return commons::Unexpected(s.error());
  if (const json* list = JsonMember(value, "parts_list"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return commons::Unexpected(JsonFieldTypeError(*list, "Parts.parts_list", "list"));
    }
    parts.PartsList.reserve(list->size());
    for (const auto& element : *list) {
      // A null element would be a hole in the list that later code dereferences.
      if (!element.is_object()) {
        return commons::Unexpected(JsonFieldTypeError(element, "Parts.parts_list", "Part"));
      }
      auto part = PartFromJsonValue(element);
      if (!part) return commons::Unexpected(part.error());
      parts.PartsList.push_back(std::make_shared<const Part>(std::move(*part)));
    }
  }
  if (const json* index = JsonMember(value, "checksums_ordinal");
      index != nullptr && !index->is_null() && !index->is_object()) {
    return commons::Unexpected(JsonFieldTypeError(*index, "Parts.checksums_ordinal", "map"));
  }
  parts.RebuildIndex();
  return parts;
}

commons::Result<BlobInfo> BlobInfoFromJsonValue(const json& value) {
  BlobInfo info;
  info.Version.clear();
  if (value.is_null()) return info;
  if (auto s = CheckJsonObject(value, "BlobInfo"); !s) return commons::Unexpected(s.error());
  if (auto s = ReadJsonString(value, "checksum", "BlobInfo.checksum", info.Checksum); !s) {
    return commons::Unexpected(s.error());
  }
  if (const json* parts = JsonMember(value, "parts"); parts != nullptr && !parts->is_null()) {
    auto decoded = PartsFromJsonValue(*parts);
    if (!decoded) return commons::Unexpected(decoded.error());
    info.Parts = std::make_shared<Parts>(std::move(*decoded));
  }
  if (auto s = ReadJsonString(value, "version", "BlobInfo.version", info.Version); !s) {
    return commons::Unexpected(s.error());
  }
  return info;
}

commons::Result<Part> PartFromJson(std::string_view text) {
  auto value = utils::ParseFirstJsonValue(text);
  if (!value) return commons::Unexpected(value.error());
  return PartFromJsonValue(*value);
}

commons::Result<Parts> PartsFromJson(std::string_view text) {
  auto value = utils::ParseFirstJsonValue(text);
  if (!value) return commons::Unexpected(value.error());
  return PartsFromJsonValue(*value);
}

commons::Result<BlobInfo> BlobInfoFromJson(std::string_view text) {
  auto value = utils::ParseFirstJsonValue(text);
  if (!value) return commons::Unexpected(value.error());
  return BlobInfoFromJsonValue(*value);
}

}  // namespace ferrant::blob
