#include "p2p/tracker/rest/usage_routes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "p2p/tracker/rest/router.h"

namespace p2p::tracker::rest {

Route GetUsageRoute(commons::log::LoggerPtr logger,
                    p2p::tracker::service::usage_recorder::ServicePtr usageService) {
  auto usage = [logger = std::move(logger),
                usageService = std::move(usageService)](p2p::common::handler::InternalContext& c) {
    auto traffic = usageService->GetTraffic(c);
    platform::http::ResponseWriter& w = c.ResponseWriter();
    w.Headers().Set("Content-Type", std::string(kJsonContentType));
    if (!traffic) {
      logger->Errorfc(c, "Error getting traffic %+v", traffic.error());
      w.SetStatus(500);
      (void)w.Write("null");
      return;
    }
    w.SetStatus(200);
    (void)w.Write(p2p::tracker::service::usage_recorder::ToJson(*traffic).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  return Route{"GET", "/tracker/usage", false, std::move(usage)};
}

}  // namespace p2p::tracker::rest
