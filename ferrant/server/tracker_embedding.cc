#include "ferrant/server/tracker_embedding.h"

#include <map>
#include <thread>

#include "commons/sysenv/home/home.h"
#include "ferrant/log/logger.h"
#include "p2p/tracker/application/tracker.h"
#include "p2p/tracker/config/tracker_config_impl.h"

namespace ferrant::server {

platform::http::Handler InitPeerTracker(const commons::Context& ctx,
                                        const config::AppConfig& config,
                                        std::shared_ptr<store::BlobStore> blobStore,
                                        const services::access::ClientWrapper& clientWrapper,
                                        commons::Channel<std::string> trackerCloseChan) {
  const auto& internal = config.GetFerrantInternalConfig();
  if (internal.GetBlobStoreType() == "fs") return {};
  // The tracker's platform configuration, token and certificate services all come from the
  // access client, which exists only with the router.
  if (!clientWrapper.GetAccessClient()) log::Fatalf("p2p tracker requires router.enabled=true");
  log::Infof("Starting P2P tracker");
  return StartPeerToPeerTracker(ctx, std::move(trackerCloseChan), std::move(blobStore),
                                clientWrapper, internal, config.GetDepoConfig());
}

platform::http::Handler StartPeerToPeerTracker(const commons::Context& ctx,
                                               commons::Channel<std::string> trackerCloseChan,
                                               std::shared_ptr<store::BlobStore> blobStore,
                                               const services::access::ClientWrapper& clientWrapper,
                                               const config::FerrantInternalConfig& internal,
                                               const config::DepoConfig& depo) {
  auto [trackerConfig, bearer] = InitTrackerConfigAndLogger(ctx, internal, depo);
  p2p::tracker::application::HandlerChannel handlers(0);
  std::shared_ptr<p2p::common::pieces::PieceRetriever> pieces = std::move(blobStore);
  std::thread([ctx, trackerConfig = trackerConfig, bearer = bearer,
               client = clientWrapper.GetAccessClient(), pieces, handlers, trackerCloseChan] {
    p2p::tracker::application::ExitOnPanic([&] {
      p2p::tracker::application::StartTrackerInFerrant(ctx, trackerConfig, bearer, client, pieces,
                                                       handlers, trackerCloseChan);
    });
  }).detach();
  // No time-out: the tracker either hands its handler over or ends the process.
  auto handler = handlers.Recv(commons::Context::Background());
  if (!handler) log::Fatalf("p2p tracker did not hand over its handler: %v", handler.error());
  return *handler;
}

std::pair<p2p::tracker::config::TrackerConfigPtr, p2p::common::LoggerBearerPtr>
InitTrackerConfigAndLogger(const commons::Context& ctx,
                           const config::FerrantInternalConfig& internal,
                           const config::DepoConfig& depo) {
  auto home = commons::home::Create("tracker");
  if (!home) log::Fatalf("Couldn't setup tracker home %+v", home.error());
  std::map<std::string, commons::sysconfig::Value> defaults = {
      {"ferrant.p2p.tracker.trackerServiceId", internal.GetServiceId()},
      {"ferrant.p2p.tracker.nodeId", depo.GetNodeId()},
      {"ferrant.p2p.tracker.routerUrl", internal.GetRouterUrl()},
      {"ferrant.p2p.tracker.internalPort", internal.GetP2pTrackerInternalPort()},
  };
  auto trackerConfig = p2p::tracker::config::ParseTrackerConfig(ctx, std::move(defaults), *home);
  if (!trackerConfig) log::Fatalf("Couldn't read tracker configuration %+v", trackerConfig.error());
  // The router is told one key, the tracker listens on the other.
  if ((*trackerConfig)->GetInternalPort() != internal.GetP2pTrackerInternalPort()) {
    log::Warnf(
        "ferrant.p2p.tracker.internalPort (%d) differs from ferrant.p2p.tracker.internal.port "
        "(%d): the tracker listens on the former, the router is told the latter",
        (*trackerConfig)->GetInternalPort(), internal.GetP2pTrackerInternalPort());
  }
  auto bearer = p2p::common::InitLogger(ctx, "tracker", **home, (*trackerConfig)->GetLogLevel(),
                                        **trackerConfig);
  return {*trackerConfig, bearer};
}

}  // namespace ferrant::server
