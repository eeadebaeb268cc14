#include "access/contracts/serviceregistry/topology_json.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"

namespace access_contracts::serviceregistry {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

commons::Error Mismatch(const json& value, const pb::FieldDescriptor& field) {
  return commons::Errorf(commons::kinds::kInvalidArgument, "cannot decode JSON %s into %s",
                         value.type_name(), field.full_name());
}

// An integer given as a JSON number or as a string of decimal digits, within [min, max].
std::optional<int64_t> Integer(const json& value, int64_t min, int64_t max) {
  int64_t n = 0;
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return std::nullopt;
    n = static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<int64_t>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

commons::Status DecodeMessage(const json& object, pb::Message& message);

// Stores one JSON value into a singular field, or appends it to a repeated one.
commons::Status DecodeValue(const json& value, const pb::FieldDescriptor& field,
                            pb::Message& message) {
  const pb::Reflection& r = *message.GetReflection();
  const bool add = field.is_repeated();
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (!value.is_string() || field.type() == pb::FieldDescriptor::TYPE_BYTES) {
        return commons::Unexpected(Mismatch(value, field));
      }
      const std::string& text = value.get_ref<const std::string&>();
      add ? r.AddString(&message, &field, text) : r.SetString(&message, &field, text);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL: {
      if (!value.is_boolean()) return commons::Unexpected(Mismatch(value, field));
      add ? r.AddBool(&message, &field, value.get<bool>())
          : r.SetBool(&message, &field, value.get<bool>());
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      auto n =
          Integer(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      if (!n) return commons::Unexpected(Mismatch(value, field));
      add ? r.AddInt32(&message, &field, static_cast<int32_t>(*n))
          : r.SetInt32(&message, &field, static_cast<int32_t>(*n));
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      auto n =
          Integer(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!n) return commons::Unexpected(Mismatch(value, field));
      add ? r.AddInt64(&message, &field, *n) : r.SetInt64(&message, &field, *n);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int number = 0;
      if (value.is_string()) {
        const pb::EnumValueDescriptor* named =
            field.enum_type()->FindValueByName(value.get_ref<const std::string&>());
        if (named == nullptr) {
          // The text as received, its own quotation marks included.
          return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                     "unknown value %q for enum %s", value.dump(),
                                                     field.enum_type()->full_name()));
        }
        number = named->number();
      } else if (value.is_number_integer()) {
        // Open enums keep numbers that the schema does not name.
        auto n = Integer(value, std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max());
        if (!n) return commons::Unexpected(Mismatch(value, field));
        number = static_cast<int>(*n);
      } else {
        return commons::Unexpected(Mismatch(value, field));
      }
      add ? r.AddEnumValue(&message, &field, number) : r.SetEnumValue(&message, &field, number);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!value.is_object() || field.is_map()) return commons::Unexpected(Mismatch(value, field));
      pb::Message* sub = add ? r.AddMessage(&message, &field) : r.MutableMessage(&message, &field);
      return DecodeMessage(value, *sub);
    }
    default:
      // The topology records hold none of the other kinds.
      return commons::Unexpected(Mismatch(value, field));
  }
}

commons::Status DecodeMessage(const json& object, pb::Message& message) {
  if (!object.is_object()) {
    return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                               "cannot decode JSON %s into %s", object.type_name(),
                                               message.GetDescriptor()->full_name()));
  }
  const pb::Descriptor& descriptor = *message.GetDescriptor();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const pb::FieldDescriptor& field = *descriptor.field(i);
    auto it = object.find(field.json_name());
    if (it == object.end()) it = object.find(field.name());
    if (it == object.end() || it->is_null()) continue;
    if (!field.is_repeated()) {
      if (auto status = DecodeValue(*it, field, message); !status) return status;
      continue;
    }
    if (!it->is_array()) return commons::Unexpected(Mismatch(*it, field));
    for (const json& element : *it) {
      if (auto status = DecodeValue(element, field, message); !status) return status;
    }
  }
  return {};
}

}  // namespace

commons::Result<HeartbeatInfo> DecodeHeartbeatInfo(std::string_view text) {
  HeartbeatInfo info;
  try {
    // Reading from a stream stops after the first value, whatever follows it.
    std::istringstream in{std::string(text)};
    json document;
    in >> document;
    if (document.is_null()) return info;
    if (auto status = DecodeMessage(document, info); !status) {
      return commons::Unexpected(status.error());
    }
  } catch (const std::exception& e) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "malformed JSON: %s", e.what()));
  }
  return info;
}

}  // namespace access_contracts::serviceregistry
