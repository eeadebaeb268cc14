// The transaction id of a replication, as the sender forms it and every receiving route takes it:
// the new version's SHA-256 (64 hex digits), "-", then a UUID in its text form (hex groups of 8,
// 4, 4, 4 and 12 digits). Nothing else passes, so an id can never name a path outside the
// transaction root.
#pragma once

#include <string_view>

#include "commons/base/error.h"

namespace ferrant::transfer {

inline constexpr std::string_view kTxidHeader = "X-Tvcop-Txid";

bool IsValidTxid(std::string_view id);

// An error naming the refused id (quoted) unless it has the form above.
commons::Status assertTxid(std::string_view id);

}  // namespace ferrant::transfer
