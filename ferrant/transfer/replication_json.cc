#include "ferrant/transfer/replication_json.h"

#include <strings.h>

#include <sstream>

#include "commons/base/format.h"

namespace ferrant::transfer::json {

using nlohmann::json;

namespace {

commons::Error TypeError(const json& value, std::string_view field, std::string_view type) {
  return commons::Errorf(commons::kinds::kInvalidArgument,
                         "json: cannot unmarshal %s into field %s of type %s", value.type_name(),
                         field, type);
}

}  // namespace

commons::Result<json> ParseFirstValue(std::string_view text) {
  try {
    // A stream read stops after the first value instead of demanding the end of the input.
    std::istringstream in{std::string(text)};
    json value;
    in >> value;
    return value;
  } catch (const json::exception& e) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "invalid JSON: %s", e.what()));
  }
}

const json* Member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  if (it != object.end()) return &*it;
  for (auto& [key, value] : object.items()) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

commons::Status CheckObject(const json& value, std::string_view type) {
  if (value.is_object()) return {};
  return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                             "json: cannot unmarshal %s into value of type %s",
                                             value.type_name(), type));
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

commons::Status ReadStringList(const json& object, std::string_view name, std::string_view field,
                               std::vector<std::string>& out) {
  const json* v = Member(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return commons::Unexpected(TypeError(*v, field, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& element : *v) {
    if (!element.is_string()) return commons::Unexpected(TypeError(element, field, "string"));
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
  return {};
}

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ferrant::transfer::json
