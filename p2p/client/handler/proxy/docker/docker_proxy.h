// The docker registry proxy: registry clients pull images through the peer.
//
// Proxy serves "/v2/*any", "/token/*any" and "/depotry/*any" (any method). Every request is
// first pointed at Depotry by the URL translator (the rewrite rules, then Depotry's scheme and
// host), then, by method and target:
//   GET .../v2/.../blobs/sha256:...   from the peer network, with the download token of the
//                                     authorisation cache or from Depotry; a blob Depotry does not
//                                     know is passed through;
//   GET .../v2/.../manifests/...      Depotry's manifest in peer-to-peer form ("/p2p"), which fills
//                                     the manifest and authorisation caches;
//   HEAD .../v2/.../manifests/..., GET .../v2/ and .../v2/token
//                                     from the authentication cache or relayed (200 and 401 are
//                                     cached per {Authorization, path}; the query is not sent);
//   anything else                     passed through with its query.
// ReleaseBundleLatest serves GET "/api/v1/peer/docker/bundle/latest/:image": once Depotry accepts
// the caller's credentials for "/v2/token", {"tag":"<highest version among release bundles>"}.
//
// Thread safety: built once, then any number of requests at once; the caches lock themselves.
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/proxy/docker/relay.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/service/docker/service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/handler/internal_context.h"

namespace p2p::client::handler::proxy::docker {

class DockerProxy {
 public:
  virtual ~DockerProxy() = default;
  // The interface's own name cannot name a member in C++: the registry routes' handler.
  virtual void Proxy(p2p::common::handler::InternalContext& ctx) = 0;
  virtual void ReleaseBundleLatest(p2p::common::handler::InternalContext& ctx) = 0;
};
using DockerProxyPtr = std::shared_ptr<DockerProxy>;

// Parses the configured Depotry URL (a failure is logged at panic level "Failed to init docker
// proxy %+v", which stops the peer), builds the translator and the three caches.
DockerProxyPtr NewDockerHandler(const commons::Context& ctx,
                                p2p::client::config::ServicePtr configService,
                                commons::log::LoggerPtr logger,
                                p2p::client::peer::download::send::ServicePtr downloadSendService,
                                p2p::common::authentication::PeerAuthServicePtr authClient,
                                ReverseProxyPortPtr reverseProxy,
                                p2p::client::key::ServicePtr keyService,
                                p2p::client::service::docker::ServicePtr dockerService);

}  // namespace p2p::client::handler::proxy::docker
