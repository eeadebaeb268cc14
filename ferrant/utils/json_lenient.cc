#include "ferrant/utils/json_lenient.h"

#include <strings.h>

#include <streambuf>

#include "commons/base/format.h"

namespace ferrant::utils {
namespace {

using nlohmann::json;

// Reads a text in place, so that a large body is not copied once more for the parser.
class TextBuf : public std::streambuf {
 public:
  explicit TextBuf(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

commons::Result<std::string> ReadJsonBody(commons::io::Reader& body, size_t limit) {
  auto all = commons::io::ReadAll(body, {.chunk = size_t{1} << 16, .limit = limit});
  if (!all && all.error().Is(commons::io::kTooLong)) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "request body longer than %d bytes", limit));
  }
  return all;
}

commons::Result<json> ReadJsonValue(std::istream& in) {
  try {
    json value;
    in >> value;
    return value;
  } catch (const json::exception& e) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "invalid JSON: %s", e.what()));
  }
}

commons::Result<json> ParseFirstJsonValue(std::string_view text) {
  TextBuf buf(text);
  std::istream in(&buf);
  return ReadJsonValue(in);
}

bool JsonKeyMatches(std::string_view key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0;
}

const json* JsonMember(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  if (it != object.end()) return &*it;
  for (auto& [key, value] : object.items()) {
    if (JsonKeyMatches(key, name)) return &value;
  }
  return nullptr;
}

commons::Error JsonFieldTypeError(const json& value, std::string_view field,
                                  std::string_view type) {
  return commons::Errorf(commons::kinds::kInvalidArgument,
                         "json: cannot unmarshal %s into field %s of type %s", value.type_name(),
                         field, type);
}

commons::Status CheckJsonObject(const json& value, std::string_view type) {
  if (value.is_object()) return {};
  return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                             "json: cannot unmarshal %s into value of type %s",
                                             value.type_name(), type));
}

commons::Status ReadJsonString(const json& object, std::string_view name, std::string_view field,
                               std::string& out) {
  const json* v = JsonMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return commons::Unexpected(JsonFieldTypeError(*v, field, "string"));
  out = v->get<std::string>();
  return {};
}

commons::Status ReadJsonInt64(const json& object, std::string_view name, std::string_view field,
                              int64_t& out) {
  const json* v = JsonMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return commons::Unexpected(JsonFieldTypeError(*v, field, "int64"));
}

commons::Status ReadJsonStringList(const json& object, std::string_view name,
                                   std::string_view field, std::vector<std::string>& out) {
  const json* v = JsonMember(object, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return commons::Unexpected(JsonFieldTypeError(*v, field, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& element : *v) {
    if (!element.is_string()) {
      return commons::Unexpected(JsonFieldTypeError(element, field, "string"));
    }
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
  return {};
}

std::string DumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ferrant::utils
