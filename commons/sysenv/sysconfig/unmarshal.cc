#include "commons/sysenv/sysconfig/unmarshal.h"

#include <cmath>
#include <limits>

#include "commons/base/format.h"
#include "commons/sysenv/sysconfig/number_text.h"
#include "commons/utils/stringutil/stringutil.h"

namespace commons::sysconfig {
namespace internal {
namespace {

std::string_view InputTypeName(const ConfigNode& in) {
  if (in.IsMap()) return "map[string]interface {}";
  if (in.IsList()) return "[]interface {}";
  return in.value.TypeName();
}

void AddUnconvertible(const ConfigNode& in, std::string_view type, const std::string& path,
                      DecodeErrors& errs) {
  errs.Add(Sprintf("'%s' expected type '%s', got unconvertible type '%s'", path, type,
                   InputTypeName(in)));
}

void AddParseFailure(std::string_view type, ParseFailure f, const std::string& path,
                     DecodeErrors& errs) {
  errs.Add(Sprintf("cannot parse '%s' as %s: %s", path, type, ParseFailureText(f)));
}

// Doubles convert to integers by truncation toward zero, within [lo, hi] (as doubles).
bool DoubleInRange(double v, double lo, double hi) {
  return !std::isnan(v) && std::trunc(v) >= lo && std::trunc(v) <= hi;
}

}  // namespace

std::string JoinKey(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out = path;
  out.push_back('.');
  out.append(name);
  return out;
}

const ConfigNode* FindEntry(const ConfigMap& map, std::string_view name) {
  if (auto it = map.find(std::string(name)); it != map.end()) return &it->second;
  for (const auto& [key, node] : map) {
    if (stringutil::EqualFoldAscii(key, name)) return &node;
  }
  return nullptr;
}

bool DecodeSigned(const ConfigNode& in, int bits, std::string_view type, const std::string& path,
                  int64_t& out, DecodeErrors& errs) {
  const int64_t max = bits >= 64 ? std::numeric_limits<int64_t>::max()
                                 : static_cast<int64_t>((uint64_t{1} << (bits - 1)) - 1);
  const int64_t min = -max - 1;
  if (in.IsMap()) {
    AddUnconvertible(in, type, path, errs);
    return false;
  }
  const Value& v = in.value;
  if (const int64_t* i = v.AsInt()) {
    if (*i < min || *i > max) {
      AddParseFailure(type, ParseFailure::kRange, path, errs);
      return false;
    }
    out = *i;
    return true;
  }
  if (const uint64_t* u = v.AsUint()) {
    if (*u > static_cast<uint64_t>(max)) {
      AddParseFailure(type, ParseFailure::kRange, path, errs);
      return false;
    }
    out = static_cast<int64_t>(*u);
    return true;
  }
  if (const double* d = v.AsDouble()) {
    // 2^63 itself is out of range, hence the strict upper bound for 64 bits.
    double hi = bits >= 64 ? 9223372036854774784.0 : static_cast<double>(max);
    if (!DoubleInRange(*d, static_cast<double>(min), hi)) {
      AddParseFailure(type, ParseFailure::kRange, path, errs);
      return false;
    }
    out = static_cast<int64_t>(*d);
    return true;
  }
  if (const bool* b = v.AsBool()) {
    out = *b ? 1 : 0;
    return true;
  }
  if (const std::string* s = v.AsString()) {
    int64_t parsed = 0;
    if (auto f = ParseIntLiteral(*s, bits, parsed); f != ParseFailure::kNone) {
      AddParseFailure(type, f, path, errs);
      return false;
    }
    out = parsed;
    return true;
  }
  AddUnconvertible(in, type, path, errs);
  return false;
}

bool DecodeUnsigned(const ConfigNode& in, int bits, std::string_view type, const std::string& path,
                    uint64_t& out, DecodeErrors& errs) {
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (in.IsMap()) {
    AddUnconvertible(in, type, path, errs);
    return false;
  }
  const Value& v = in.value;
  if (const int64_t* i = v.AsInt()) {
    if (*i < 0 || static_cast<uint64_t>(*i) > max) {
      AddParseFailure(type, ParseFailure::kRange, path, errs);
      return false;
    }
    out = static_cast<uint64_t>(*i);
    return true;
  }
  if (const uint64_t* u = v.AsUint()) {
    if (*u > max) {
      AddParseFailure(type, ParseFailure::kRange, path, errs);
      return false;
    }
    out = *u;
    return true;
  }
  if (const double* d = v.AsDouble()) {
    double hi = bits >= 64 ? 18446744073709549568.0 : static_cast<double>(max);
    if (!DoubleInRange(*d, 0, hi)) {
      AddParseFailure(type, ParseFailure::kRange, path, errs);
      return false;
    }
    out = static_cast<uint64_t>(*d);
    return true;
  }
  if (const bool* b = v.AsBool()) {
    out = *b ? 1 : 0;
    return true;
  }
  if (const std::string* s = v.AsString()) {
    uint64_t parsed = 0;
    if (auto f = ParseUintLiteral(*s, bits, parsed); f != ParseFailure::kNone) {
      AddParseFailure(type, f, path, errs);
      return false;
    }
    out = parsed;
    return true;
  }
  AddUnconvertible(in, type, path, errs);
  return false;
}

bool DecodeBool(const ConfigNode& in, const std::string& path, bool& out, DecodeErrors& errs) {
  if (in.IsMap()) {
    AddUnconvertible(in, "bool", path, errs);
    return false;
  }
  const Value& v = in.value;
  if (const bool* b = v.AsBool()) {
    out = *b;
  } else if (const int64_t* i = v.AsInt()) {
    out = *i != 0;
  } else if (const uint64_t* u = v.AsUint()) {
    out = *u != 0;
  } else if (const double* d = v.AsDouble()) {
    out = *d != 0;
  } else if (const std::string* s = v.AsString()) {
    if (s->empty()) {
      out = false;
    } else if (auto word = ParseBoolWord(*s)) {
      out = *word;
    } else {
      AddParseFailure("bool", ParseFailure::kSyntax, path, errs);
      return false;
    }
  } else {
    AddUnconvertible(in, "bool", path, errs);
    return false;
  }
  return true;
}

bool DecodeDouble(const ConfigNode& in, const std::string& path, double& out, DecodeErrors& errs) {
  if (in.IsMap()) {
    AddUnconvertible(in, "float64", path, errs);
    return false;
  }
  const Value& v = in.value;
  if (const double* d = v.AsDouble()) {
    out = *d;
  } else if (const int64_t* i = v.AsInt()) {
    out = static_cast<double>(*i);
  } else if (const uint64_t* u = v.AsUint()) {
    out = static_cast<double>(*u);
  } else if (const bool* b = v.AsBool()) {
    out = *b ? 1 : 0;
  } else if (const std::string* s = v.AsString()) {
    double parsed = 0;
    if (auto f = ParseFloat(*s, parsed); f != ParseFailure::kNone) {
      AddParseFailure("float64", f, path, errs);
      return false;
    }
    out = parsed;
  } else {
    AddUnconvertible(in, "float64", path, errs);
    return false;
  }
  return true;
}

bool DecodeString(const ConfigNode& in, const std::string& path, std::string& out,
                  DecodeErrors& errs) {
  if (in.IsMap()) {
    AddUnconvertible(in, "string", path, errs);
    return false;
  }
  const Value& v = in.value;
  if (const std::string* s = v.AsString()) {
    out = *s;
  } else if (const int64_t* i = v.AsInt()) {
    out = std::to_string(*i);
  } else if (const uint64_t* u = v.AsUint()) {
    out = std::to_string(*u);
  } else if (const double* d = v.AsDouble()) {
    out = FormatFloatFixed(*d);
  } else if (const bool* b = v.AsBool()) {
    out.assign(1, *b ? '1' : '0');
  } else {
    AddUnconvertible(in, "string", path, errs);
    return false;
  }
  return true;
}

bool DecodeDuration(const ConfigNode& in, const std::string& path, Duration& out,
                    DecodeErrors& errs) {
  if (!in.IsMap()) {
    if (const std::string* s = in.value.AsString()) {
      auto d = ParseDuration(*s);
      if (!d) {
        errs.Add(Sprintf("cannot parse '%s' as duration: invalid duration", path));
        return false;
      }
      out = *d;
      return true;
    }
  }
  // Anything else counts nanoseconds.
  int64_t ns = 0;
  if (!DecodeSigned(in, 64, "duration", path, ns, errs)) return false;
  out = Duration(ns);
  return true;
}

void ListElements(const ConfigNode& in, std::vector<ConfigNode>& out) {
  out.clear();
  if (in.IsList()) {
    out = *in.items;
    return;
  }
  if (in.IsMap()) {
    // A single value, as a list of one; an empty map is an empty list.
    if (!in.map->empty()) out.push_back(in);
    return;
  }
  if (const Value::List* list = in.value.AsList()) {
    for (const Value& v : *list) out.push_back(ConfigNode{v, nullptr});
    return;
  }
  if (const std::string* s = in.value.AsString()) {
    if (s->empty()) return;
    size_t start = 0;
    while (true) {
      size_t comma = s->find(',', start);
      out.push_back(ConfigNode{Value(s->substr(start, comma - start)), nullptr});
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return;
  }
  out.push_back(in);
}

bool MapInputs(const ConfigNode& in, const std::string& path, std::vector<const ConfigMap*>& out,
               DecodeErrors& errs) {
  out.clear();
  if (in.IsMap()) {
    out.push_back(in.map.get());
    return true;
  }
  if (in.IsList()) {
    for (const ConfigNode& item : *in.items) {
      if (!item.IsMap()) {
        errs.Add(Sprintf("'%s' expected a map, got '%s'", path, InputTypeName(in)));
        return false;
      }
      out.push_back(item.map.get());
    }
    return true;
  }
  if (const Value::List* list = in.value.AsList(); list != nullptr && list->empty()) {
    return true;
  }
  errs.Add(Sprintf("'%s' expected a map, got '%s'", path, InputTypeName(in)));
  return false;
}

TypeInfoPtr ScalarType(std::string name) {
  auto t = std::make_shared<TypeInfo>();
  t->shape = TypeInfo::Shape::kScalar;
  t->name = std::move(name);
  return t;
}

TypeInfoPtr ListType(TypeInfoPtr element) {
  auto t = std::make_shared<TypeInfo>();
  t->shape = TypeInfo::Shape::kList;
  t->name = "[]" + element->name;
  t->element = std::move(element);
  return t;
}

TypeInfoPtr MapType(TypeInfoPtr element) {
  auto t = std::make_shared<TypeInfo>();
  t->shape = TypeInfo::Shape::kMap;
  t->name = "map[string]" + element->name;
  t->element = std::move(element);
  return t;
}

}  // namespace internal

const FieldInfo* BindingInfo::Find(std::string_view name) const {
  for (const FieldInfo& f : Fields()) {
    if (f.name == name) return &f;
  }
  for (const FieldInfo& f : Fields()) {
    if (stringutil::EqualFoldAscii(f.name, name)) return &f;
  }
  return nullptr;
}

Status DecodeErrors::ToStatus() const {
  if (messages_.empty()) return {};
  std::string text = Sprintf("%d error(s) decoding:\n", messages_.size());
  for (const std::string& m : messages_) text += "\n* " + m;
  return Unexpected(Error(kinds::kInvalidArgument, std::move(text)));
}

}  // namespace commons::sysconfig
