#include "p2p/client/global/config/join_key_check.h"

#include <cctype>

#include "commons/base/format.h"

namespace p2p::client::config {

commons::Status CheckJoinKey(const commons::Context& ctx, commons::log::Logger& logger,
                             std::string_view joinKey) {
  std::string_view problem;
  if (joinKey.empty()) {
    problem = "is empty";
  } else if (joinKey.size() % 2 != 0) {
    problem = "is not an even number of hexadecimal digits";
  } else {
    for (char c : joinKey) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        problem = "is not an even number of hexadecimal digits";
        break;
      }
    }
  }
  if (problem.empty()) return {};
  const std::string text =
      commons::Sprintf("The setting joinKey %s: set it to the peer network's join key", problem);
  logger.Panicfc(ctx, "%s", text);
  return commons::Unexpected(commons::Errorf("%s", text));
}

}  // namespace p2p::client::config
