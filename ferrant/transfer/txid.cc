#include "ferrant/transfer/txid.h"

#include <array>
#include <cctype>

#include "commons/base/format.h"

namespace ferrant::transfer {

bool IsValidTxid(std::string_view id) {
  static constexpr std::array<size_t, 6> kGroups = {64, 8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t i = 0; i < kGroups.size(); ++i) {
    if (i > 0) {
      if (pos >= id.size() || id[pos] != '-') return false;
      ++pos;
    }
    for (size_t n = 0; n < kGroups[i]; ++n, ++pos) {
      if (pos >= id.size() || !std::isxdigit(static_cast<unsigned char>(id[pos]))) return false;
    }
  }
  return pos == id.size();
}

commons::Status assertTxid(std::string_view id) {
  if (IsValidTxid(id)) return {};
  return commons::Unexpected(commons::Errorf("invalid transaction id %q", id));
}

}  // namespace ferrant::transfer
