#include "standins/common/gzip.h"

#include <zlib.h>

#include "commons/base/format.h"

namespace standins::common {

commons::Result<std::string> Gzip(std::string_view bytes) {
  z_stream zs{};
  // 15 + 16: the largest window, with the gzip header and trailer.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return commons::Unexpected(commons::Errorf("deflateInit2 failed"));
  }
  std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return commons::Unexpected(commons::Errorf("deflate failed"));
  return out;
}

}  // namespace standins::common
