// JSON helpers of the stand-ins' control APIs: strict reading of small request objects (unknown
// keys, wrong types and out-of-range numbers are errors that name the key) and compact writing
// that never fails on text that is not UTF-8.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"

namespace standins::common {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 is replaced rather than failing.
std::string Dump(const Json& j);

// The text as a JSON object, or "body is not a JSON object".
commons::Result<Json> ParseObject(std::string_view text);

// An error naming the first key of `j` that is not among `allowed`.
commons::Status CheckKeys(const Json& j, std::string_view what,
                          std::initializer_list<std::string_view> allowed);

// Each reads the key into `out` and leaves `out` as it was when the key is absent.
// An integer within [lo, hi].
commons::Status ReadInt(const Json& j, const char* key, int64_t lo, int64_t hi, int64_t* out);
commons::Status ReadString(const Json& j, const char* key, std::string* out);
commons::Status ReadBool(const Json& j, const char* key, bool* out);
// A list of texts; null counts as absent.
commons::Status ReadStrings(const Json& j, const char* key, std::vector<std::string>* out);

// "count": a positive integer or "always" (-1); 1 when absent.
commons::Status ReadCount(const Json& j, int64_t* out);

}  // namespace standins::common
