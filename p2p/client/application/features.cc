// The features wired over the core services.
#include "p2p/client/application/features.h"

#include <utility>

#include "p2p/client/application/application.h"
#include "p2p/client/handler/proxy/docker/docker_proxy.h"
#include "p2p/client/handler/proxy/docker/relay.h"
#include "p2p/client/handler/proxy/forward/connect_proxy.h"
#include "p2p/client/handler/proxy/generic/generic_proxy.h"
#include "p2p/client/release_bundle/service.h"
#include "p2p/client/service/network_inspect/network_inspect_handler.h"
#include "p2p/client/service/network_inspect/network_inspect_peer_service.h"
#include "p2p/client/service/network_inspect/network_inspect_tracker_service.h"
#include "p2p/client/service/docker/service.h"

namespace p2p::client::application {
namespace {

// The front's handlers log under the start-up logger's name.
commons::log::LoggerPtr FrontLogger(const p2p::common::LoggerBearerPtr& bearer) {
  return bearer->GetLogger("bootstrap");
}

}  // namespace

NetworkInspectParts WireNetworkInspect(const commons::Context& ctx,
                                       const p2p::common::LoggerBearerPtr& bearer,
                                       const InitAppBundle& app) {
  auto peerService = network_inspect::NewNetworkInspectPeerService(app.configService, *bearer,
                                                                   app.certificateService);
  NetworkInspectParts parts;
  parts.randomFileProvider = network_inspect::NewNetworkInspectHandler(*bearer, peerService);
  parts.testService = network_inspect::NewInspectTrackerService(
      ctx, *bearer, app.configService, app.accessWrapper, peerService, app.usageClient,
      app.keyService, app.bitfieldStorageService, app.downloadService, app.trackerService);
  return parts;
}

ReleaseBundleParts WireReleaseBundles(const commons::Context&,
                                      const p2p::common::LoggerBearerPtr& bearer,
                                      const InitAppBundle& app) {
  std::shared_ptr<release_bundle::Service> bundles = release_bundle::NewService(
      *bearer, app.downloadSendService, app.bitfieldStorageService, app.keyService,
      app.configService, app.releaseBundleMap);
  ReleaseBundleParts parts;
  parts.consumer = [bundles](const commons::Context& c,
                             p2p::common::bundles::InternalBundleDescriptorPtr d) {
    bundles->ProcessDistributedReleaseBundle(c, std::move(d));
  };
  return parts;
}

DockerParts WireDocker(const commons::Context& ctx, const p2p::common::LoggerBearerPtr& bearer,
                       const InitAppBundle& app) {
  // The docker service reads the map by reference: the handlers hold the map for as long.
  auto dockerService = service::docker::NewService(*app.releaseBundleMap);
  auto proxy = handler::proxy::docker::NewDockerHandler(
      ctx, app.configService, FrontLogger(bearer), app.downloadSendService, app.authClient,
      handler::proxy::docker::NewReverseProxyPort(app.reverseProxy), app.keyService,
      std::move(dockerService));
  DockerParts parts;
  parts.dockerProxy = [proxy, map = app.releaseBundleMap](p2p::common::handler::InternalContext& c) {
    proxy->Proxy(c);
  };
  parts.releaseBundleLatest = [proxy, map = app.releaseBundleMap](
                                  p2p::common::handler::InternalContext& c) {
    proxy->ReleaseBundleLatest(c);
  };
  return parts;
}

p2p::common::handler::InternalHandler WireDownloadProxy(const commons::Context&,
                                                        const p2p::common::LoggerBearerPtr& bearer,
                                                        const InitAppBundle& app) {
  return handler::proxy::generic::GenericProxyHandler(handler::proxy::generic::NewGenericProxy(
      app.configService, app.downloadSendService, app.authClient, FrontLogger(bearer),
      app.reverseProxy, app.keyService));
}

ConnectHandler WireForwardProxy(const commons::Context& ctx,
                                const p2p::common::LoggerBearerPtr& bearer,
                                const InitAppBundle& app) {
  return forward::NewConnectHandler(ctx, app.configService, FrontLogger(bearer));
}

}  // namespace p2p::client::application
