// The leader-or-forward step of the tracker's REST routes that only the cluster's leader answers.
//
//   auto ha = NewHaRestHandler(config.GetNodeId(), config.GetSelfAddress(),
//                              config.GetRouterUrl(), haService, logger);
//   ha->Handle(c, [](InternalContext& c) { ...the route's body... });
//
// Handle reads the leader record for every request (a change of leader takes effect with the
// next request): a failed read is logged and answered by WriteServerError; a record naming this
// node runs the body here. A follower cannot forward yet, so it answers WriteServerError as for
// a request that cannot be sent to the leader. Every outcome is written to the response.
//
// Thread safety: the handler's fields are set once; requests run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/common/handler/internal_context.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "platform/http/response_writer.h"

namespace p2p::tracker::rest {

// The body of a REST route as run on the leader; it reaches the request through the context.
using LeaderFunc = p2p::common::handler::InternalHandler;

class HaRestHandler {
 public:
  virtual ~HaRestHandler() = default;
  virtual void Handle(p2p::common::handler::InternalContext& c, const LeaderFunc& body) const = 0;
};
using HaRestHandlerPtr = std::shared_ptr<const HaRestHandler>;

// `selfAddress` is used in log lines only.
HaRestHandlerPtr NewHaRestHandler(std::string nodeId, std::string selfAddress,
                                  std::string routerUrl,
                                  p2p::tracker::service::ha::HaServicePtr haService,
                                  commons::log::LoggerPtr logger);

// The common 500 answer: Content-Type "application/json" and the internal-error body; a failed
// write is logged "Failed to write response <words>: <error>".
void WriteServerError(const commons::Context& ctx, platform::http::ResponseWriter& w,
                      commons::log::Logger& logger, std::string_view words);

}  // namespace p2p::tracker::rest
