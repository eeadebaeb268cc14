// JSON form of the piece types for nlohmann::json and ordered_json (include nlohmann/json.hpp
// where they are used): BlobPart is {"start": n, "end": n}.
#pragma once

#include <cstdint>

#include "p2p/common/pieces/piece.h"

namespace p2p::common::pieces {

template <class BasicJson>
void to_json(BasicJson& j, const BlobPart& part) {
  j = BasicJson{{"start", part.Start}, {"end", part.End}};
}

// Absent keys give 0; a value that is not an integer throws the library's type error.
template <class BasicJson>
void from_json(const BasicJson& j, BlobPart& part) {
  part.Start = j.value("start", int64_t{0});
  part.End = j.value("end", int64_t{0});
}

}  // namespace p2p::common::pieces
