// The leader-or-forward step of the tracker's REST routes that only the cluster's leader answers.
//
//   auto ha = NewHaRestHandler(config.GetNodeId(), config.GetSelfAddress(),
//                              config.GetRouterUrl(), haService, logger,
//                              NewHttpClient(config.GetHttpClientMaxConnections()));
//   ha->Handle(c, [](InternalContext& c) { ...the route's body... });
//
// Handle reads the leader record for every request (a change of leader takes effect with the
// next request): a failed read is logged and answered by WriteServerError; a record naming this
// node runs the body here. A follower sends the request to routerUrl + "/ferrant" + the URI as
// received, same method, the body streamed as it is read, the caller's end-to-end headers and
// "X-Tarvos-Route-To" naming the leader; framing (hop-by-hop) headers are dropped both ways. The
// forwarded request has a context of its own (a caller that hangs up does not stop it), bounded
// by `forwardTimeout`; its end counts as a send failure. A 2xx answer passes with its status,
// headers and body; anything else is answered once with WriteServerError. Only 502, 503 and 504,
// the router's way of saying it could not deliver, report the leader to the cluster daemon: the
// leader's own 5xx answers are ordinary failures of a live leader. Every outcome is written to
// the response.
//
// Thread safety: the handler's fields are set once; requests run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/log/logger.h"
#include "p2p/common/authentication/depotry_client.h"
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

struct HaRestOptions {
  // How long a forwarded request may take, its reply body included.
  commons::Duration forwardTimeout = std::chrono::seconds(60);
};

// `selfAddress` is used in log lines only.
HaRestHandlerPtr NewHaRestHandler(std::string nodeId, std::string selfAddress,
                                  std::string routerUrl,
                                  p2p::tracker::service::ha::HaServicePtr haService,
                                  commons::log::LoggerPtr logger,
                                  std::shared_ptr<p2p::common::authentication::HttpClient> client,
                                  HaRestOptions options = {});

// The forwarding client: platform::curl exchanges, no proxy, at most `maxConnectionsPerHost`
// exchanges in flight per host (a further one waits for a slot or the end of its context).
std::shared_ptr<p2p::common::authentication::HttpClient> NewHttpClient(
    int64_t maxConnectionsPerHost);

// The common 500 answer: Content-Type "application/json" and the internal-error body; a failed
// write is logged "Failed to write response <words>: <error>".
void WriteServerError(const commons::Context& ctx, platform::http::ResponseWriter& w,
                      commons::log::Logger& logger, std::string_view words);

}  // namespace p2p::tracker::rest
