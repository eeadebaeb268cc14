#include "ferrant/blob/parts_json.h"

#include <strings.h>
#include <cstdint>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"

namespace ferrant::blob {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Dump(const ordered_json& value) {
  // Text that is not UTF-8 must not make encoding fail: it cannot come from our own digests.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

commons::Result<json> ParseFirstValue(std::string_view text) {
  try {
    // Reading from a stream stops after the first value instead of demanding the end of input.
    std::istringstream in{std::string(text)};
    json value;
    in >> value;
    return value;
  } catch (const json::exception& e) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "invalid JSON: %s", e.what()));
  }
}

commons::Error TypeError(const json& value, std::string_view field, std::string_view type) {
  return commons::Errorf(commons::kinds::kInvalidArgument,
                         "json: cannot unmarshal %s into field %s of type %s", value.type_name(),
                         field, type);
}

// The member under `name`: an exact key first, else one that differs only in ASCII case.
const json* Member(const json& object, std::string_view name) {
  auto it = object.find(std::string(name));
  if (it != object.end()) return &*it;
  for (auto& [key, value] : object.items()) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

commons::Status ReadString(const json& object, std::string_view name, std::string_view field,
                           std::string& out) {
  const json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return commons::Unexpected(TypeError(*v, field, "string"));
  out = v->get<std::string>();
  return {};
}

commons::Status ReadInt64(const json& object, std::string_view name, std::string_view field,
                          int64_t& out) {
  const json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return commons::Unexpected(TypeError(*v, field, "int64"));
}

commons::Status CheckObject(const json& value, std::string_view what) {
  if (value.is_object()) return {};
  return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                             "json: cannot unmarshal %s into value of type %s",
                                             value.type_name(), what));
}

}  // namespace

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

std::string ToJson(const Part& part) { return Dump(ToJsonValue(part)); }
std::string ToJson(const Parts& parts) { return Dump(ToJsonValue(parts)); }
std::string ToJson(const BlobInfo& info) { return Dump(ToJsonValue(info)); }

commons::Result<Part> PartFromJsonValue(const json& value) {
  Part part;
  if (value.is_null()) return part;
  if (auto s = CheckObject(value, "Part"); !s) return commons::Unexpected(s.error());
  if (auto s = ReadString(value, "checksum", "Part.checksum", part.Checksum); !s) {
    return commons::Unexpected(s.error());
  }
  if (auto s = ReadInt64(value, "start", "Part.start", part.Start); !s) {
    return commons::Unexpected(s.error());
  }
  if (auto s = ReadInt64(value, "end", "Part.end", part.End); !s) {
    return commons::Unexpected(s.error());
  }
  return part;
}

commons::Result<Parts> PartsFromJsonValue(const json& value) {
  Parts parts;
  if (value.is_null()) return parts;
  if (auto s = CheckObject(value, "Parts"); !s) return commons::Unexpected(s.error());
  if (const json* list = Member(value, "parts_list"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return commons::Unexpected(TypeError(*list, "Parts.parts_list", "list"));
    parts.PartsList.reserve(list->size());
    for (const auto& element : *list) {
      // A null element would be a hole in the list that later code dereferences.
      if (!element.is_object()) {
        return commons::Unexpected(TypeError(element, "Parts.parts_list", "Part"));
      }
      auto part = PartFromJsonValue(element);
      if (!part) return commons::Unexpected(part.error());
      parts.PartsList.push_back(std::make_shared<const Part>(std::move(*part)));
    }
  }
  if (const json* index = Member(value, "checksums_ordinal");
      index != nullptr && !index->is_null() && !index->is_object()) {
    return commons::Unexpected(TypeError(*index, "Parts.checksums_ordinal", "map"));
  }
  parts.RebuildIndex();
  return parts;
}

commons::Result<BlobInfo> BlobInfoFromJsonValue(const json& value) {
  BlobInfo info;
  info.Version.clear();
  if (value.is_null()) return info;
  if (auto s = CheckObject(value, "BlobInfo"); !s) return commons::Unexpected(s.error());
  if (auto s = ReadString(value, "checksum", "BlobInfo.checksum", info.Checksum); !s) {
    return commons::Unexpected(s.error());
  }
  if (const json* parts = Member(value, "parts"); parts != nullptr && !parts->is_null()) {
    auto decoded = PartsFromJsonValue(*parts);
    if (!decoded) return commons::Unexpected(decoded.error());
    info.Parts = std::make_shared<Parts>(std::move(*decoded));
  }
  if (auto s = ReadString(value, "version", "BlobInfo.version", info.Version); !s) {
    return commons::Unexpected(s.error());
  }
  return info;
}

commons::Result<Part> PartFromJson(std::string_view text) {
  auto value = ParseFirstValue(text);
  if (!value) return commons::Unexpected(value.error());
  return PartFromJsonValue(*value);
}

commons::Result<Parts> PartsFromJson(std::string_view text) {
  auto value = ParseFirstValue(text);
  if (!value) return commons::Unexpected(value.error());
  return PartsFromJsonValue(*value);
}

commons::Result<BlobInfo> BlobInfoFromJson(std::string_view text) {
  auto value = ParseFirstValue(text);
  if (!value) return commons::Unexpected(value.error());
  return BlobInfoFromJsonValue(*value);
}

}  // namespace ferrant::blob
