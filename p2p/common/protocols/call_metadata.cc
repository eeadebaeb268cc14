#include "p2p/common/protocols/call_metadata.h"

#include <string>

#include "access/client/traceid_appender/traceid_appender.h"

namespace p2p::common::protocols {

commons::Context AppendRouteTo(const commons::Context& ctx, std::string_view nodeId) {
  return access_client::traceid_appender::AppendToOutgoingContext(ctx, kRouteToKey,
                                                                  std::string(nodeId));
}

}  // namespace p2p::common::protocols
