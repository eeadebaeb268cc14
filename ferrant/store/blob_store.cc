#include "ferrant/store/blob_store.h"

#include <algorithm>
#include <cctype>

#include "commons/base/format.h"

namespace ferrant::store {

commons::Status CheckChecksum(std::string_view checksum) {
  bool ok = checksum.size() == 64 && std::all_of(checksum.begin(), checksum.end(), [](char c) {
              return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            });
  if (ok) return {};
  // Outside input: quote no more of it than a checksum could be.
  return commons::Unexpected(commons::Errorf(
      kBadChecksum, "invalid checksum %q: not a SHA-256 in hexadecimal", checksum.substr(0, 100)));
}

}  // namespace ferrant::store
