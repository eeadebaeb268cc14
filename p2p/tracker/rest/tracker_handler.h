// The tracker's REST routes as its handler offers them to the router frame (router.h). Each
// service that brings routes adds them to the table; the frame hangs them under "/api/v3/p2p".
//
// Thread safety: Routes is called once, at start-up; the handlers run on many request tasks at
// once and must be safe for that.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "p2p/common/handler/internal_context.h"
#include "p2p/tracker/rest/ha_rest_handler.h"

namespace p2p::tracker::rest {

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // below the group, with ":name" parameters
  // Whether only the cluster's leader answers it: the frame runs such a route through Handle of
  // the handler's HaRestHandler (on the leader the body runs, a follower forwards).
  bool leaderOnly = true;
  p2p::common::handler::InternalHandler handle;
};

class TrackerHandler {
 public:
  virtual ~TrackerHandler() = default;
  virtual std::vector<Route> Routes() const = 0;
  // The leader-or-forward step of the leader-only routes; never null.
  virtual HaRestHandlerPtr GetHaRestHandler() const = 0;
};
using TrackerHandlerPtr = std::shared_ptr<const TrackerHandler>;

}  // namespace p2p::tracker::rest
