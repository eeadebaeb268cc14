#include "commons/sysenv/sysconfig/value.h"

#include "commons/base/format.h"

namespace commons::sysconfig {

std::string Value::ToString() const {
  switch (kind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kString:
      return *AsString();
    case Kind::kInt:
      return std::to_string(*AsInt());
    case Kind::kUint:
      return std::to_string(*AsUint());
    case Kind::kDouble:
      return Sprintf("%v", *AsDouble());
    case Kind::kBool:
      return *AsBool() ? "true" : "false";
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const Value& v : *AsList()) {
        if (!first) out.push_back(' ');
        first = false;
        out += v.ToString();
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kDouble:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kList:
      return "[]interface {}";
  }
  return {};
}

}  // namespace commons::sysconfig
