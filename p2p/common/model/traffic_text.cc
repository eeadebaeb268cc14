#include "p2p/common/model/traffic_text.h"

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"

namespace p2p::common::model::usage {

std::string ToDepotryPath(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::string(path);
  return commons::Sprintf("%s:%s", path.substr(0, slash), path.substr(slash + 1));
}

std::string EscapeTrafficField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '|') {
      out.push_back('%');
      commons::crypto::primitives::AppendHex(out, {&c, 1},
                                             commons::crypto::primitives::HexCase::kUpper);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace p2p::common::model::usage
