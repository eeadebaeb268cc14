#include "p2p/tracker/rest/test_routes.h"

#include <utility>

#include "commons/io/reader.h"

namespace p2p::tracker::rest {

Route GetTestRoute(commons::log::LoggerPtr logger,
                   p2p::tracker::service::peer::PeerServicePtr peerService,
                   p2p::tracker::service::inspect::NetworkInspectServicePtr testService) {
  auto test = [logger = std::move(logger), peerService = std::move(peerService),
               testService = std::move(testService)](p2p::common::handler::InternalContext& c) {
    auto body = commons::io::ReadAll(c.Request().Body(), {.limit = kMaxTestOrderBytes});
    auto descriptor =
        body ? p2p::tracker::service::inspect::ParseNetworkInspectDescriptor(*body)
             : commons::Result<p2p::tracker::service::inspect::NetworkInspectDescriptor>(
                   commons::Unexpected(body.error()));
    if (!descriptor) {
      logger->Errorfc(c, "Error reading test request %+v", descriptor.error());
      c.Status(400);
      return;
    }
    auto peers = peerService->GetPeerSnapshots(c, true);
    if (auto s = testService->Conduct(c, *descriptor, peers); !s) {
      logger->Errorfc(c, "Error conducting performance test %+v", s.error());
      c.Status(500);
      return;
    }
    c.Status(200);
  };
  return Route{"POST", "/tracker/test", true, std::move(test)};
}

}  // namespace p2p::tracker::rest
