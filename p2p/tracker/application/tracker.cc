#include "p2p/tracker/application/tracker.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/models/service_id.h"
#include "commons/base/duration.h"
#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "commons/crypto/primitives.h"
#include "commons/sysenv/home/home.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/common/authentication/tracker_auth_service.h"
#include "p2p/common/depotry/depotry_client.h"
#include "p2p/common/rpc/message_size.h"
#include "p2p/tracker/application/app_bundle.h"
#include "p2p/tracker/application/grpc_server.h"
#include "p2p/tracker/application/lean_tracker.h"
#include "p2p/tracker/application/peer_client.h"
#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/cron/cron.h"
#include "p2p/tracker/cron/job/cron_job.h"
#include "p2p/tracker/handler/join_handler.h"
#include "p2p/tracker/handler/peer_handler.h"
#include "p2p/tracker/handler/proxy_handler.h"
#include "p2p/tracker/handler/usage_handler.h"
#include "p2p/tracker/peer_proxy/peer_proxy_service.h"
#include "p2p/tracker/peer_proxy/usage_proxy_service.h"
#include "p2p/tracker/provider/piece_retriever_consumer.h"
#include "p2p/tracker/proxy/grpc_proxy.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/rest/tracker_handler_impl.h"
#include "p2p/tracker/service/callhome/callhome.h"
#include "p2p/tracker/service/certificate_service.h"
#include "p2p/tracker/service/distribution/distribution_service.h"
#include "p2p/tracker/service/inspect/network_inspect_service.h"
#include "p2p/tracker/service/join_service.h"
#include "p2p/tracker/service/peer/downloading_peer_service.h"
#include "p2p/tracker/service/topology/topology.h"
#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

namespace p2p::tracker::application {
namespace {

using p2p::common::LoggerBearer;
using p2p::common::access_wrapper::AccessWrapper;
using p2p::common::access_wrapper::AccessWrapperPtr;
using p2p::tracker::config::TrackerConfig;
using p2p::tracker::config::TrackerConfigPtr;
namespace ha = p2p::tracker::service::ha;
// The tracker's piece source for peers; null without a piece source.
using PieceCachePtr = std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer>;
namespace peer_config = p2p::tracker::client::config;
namespace peer = p2p::tracker::service::peer;

constexpr int kJoinKeyAttempts = 5;
constexpr commons::Duration kJoinKeyFirstPause = std::chrono::seconds(1);

// A configured key that signs nothing would fail every join later, silently.
void checkConfiguredJoinKey(const commons::Context& ctx, commons::log::Logger& logger,
                            const TrackerConfig& config) {
  const std::string key = config.GetJoinKey();
  if (key.empty()) return;
  // The decoder's own error would quote a character of the key.
  if (!commons::crypto::primitives::HexDecode(key)) {
    logger.Panicfc(ctx, "Invalid joinKey in the tracker configuration: %+v",
                   commons::Errorf("joinKey must be an even number of hexadecimal digits"));
  }
}

// What every component of the wiring may take.
struct Base {
  commons::home::TarvosServiceHomePtr home;
  access_client::platform_config::PlatformConfigServicePtr platformConfig;
  AccessWrapperPtr access;
  p2p::common::authentication::ClientPtr depotry;
  // The peers' token checks, and download tokens from Depotry for release bundles.
  p2p::common::authentication::PeerAuthServicePtr auth;
  PieceCachePtr pieceCache;
  // Null in a tracker that never calls home.
  p2p::tracker::service::callhome::HttpClientPtr callHomeClient;
};

Base initBase(const commons::Context& ctx, const LoggerBearer& bearer, AccessWrapperPtr access,
              p2p::common::authentication::ClientPtr depotry,
              p2p::common::authentication::PeerAuthServicePtr auth, PieceCachePtr pieceCache) {
  auto home = commons::home::Create("p2p");
  if (!home) {
    bearer.GetLogger("startup")->Panicfc(ctx, "Failed to create home handle in %s with error: %+v",
                                         "p2p", home.error());
  }
  auto platformConfig = access->NewPlatformConfigurationService();
  return {*home,
          std::move(platformConfig),
          std::move(access),
          std::move(depotry),
          std::move(auth),
          std::move(pieceCache),
          nullptr};
}

// The router's host and port, as the follower's connection dials it.
std::string routerTarget(const TrackerConfig& config) {
  std::string address = config.GetRouterUrl();
  if (address.starts_with("http://")) address.erase(0, 7);
  return address;
}

ha::HaServicePtr initHaService(const commons::Context& ctx, const LoggerBearer& bearer,
                               const TrackerConfigPtr& config, const AccessWrapperPtr& access,
                               access_client::platform_config::PlatformConfigServicePtr store,
                               ha::ConnFactory connFactory) {
  auto haService =
      ha::NewHaService(ctx, bearer, config, access, std::move(store), std::move(connFactory));
  auto key = commons::jobutil::RetryWithResult(
      ctx, kJoinKeyAttempts, kJoinKeyFirstPause, config->GetGenericErrorRetryPeriod(),
      [&] { return haService->AttemptToWriteAndGetInitialJoinKey(ctx); });
  if (!key) bearer.GetLogger("startup")->Panicfc(ctx, "Failed to get join key %+v ", key.error());
  return haService;
}

// The components in their fixed order; leadership reactions run in the order they register.
InitAppBundle initAppWithHaService(const commons::Context& ctx, const TrackerConfigPtr& config,
                                   const LoggerBearer& bearer, const Base& base,
                                   ha::HaServicePtr haService,
                                   service::distribution::ServicePtr distribution,
                                   const peer::PeerServiceFactory& peerServiceFactory) {
  InitAppBundle bundle;
  bundle.haService = haService;
  bundle.distributionService = distribution;
  // 1 join service:
  auto joinService = service::NewJoinService(ctx, bearer, config, base.access, haService);
  // 2
  auto conductor =
      service::inspect::NewNetworkInspectService(ctx, bearer, config, base.access, base.auth);
  // 3
  auto peerConfigFiles = peer_config::file::NewService(bearer, base.home->EtcDir());
  // 4: the first leadership reaction.
  bundle.peerConfigService = peer_config::NewService(
      ctx, bearer, config, base.platformConfig, std::move(peerConfigFiles), base.home, haService,
      peer_config::UnixMillisRevision, p2p::common::config::DefaultClientConfigValidator(),
      {.guard = ExitOnPanic});
  // 5: the factory may wrap the registry (the lean tracker's does).
  bundle.peerService =
      peerServiceFactory(peer::NewPeerService(config, bearer, base.pieceCache, base.auth, conductor,
                                              bundle.peerConfigService, distribution));
  // 6 usage recorder:
  bundle.usageService =
      service::usage_recorder::NewService(ctx, bearer, config, base.auth, base.platformConfig);
  // 7 self-peer reporter:
  bundle.selfPeerService =
      p2p::tracker::self_peer::NewSelfPeerService(ctx, bearer, config, haService, joinService);
  // 8 certificate service:
  auto certificateService = service::NewCertificateService(ctx, bearer, base.access);
  // 9: a leadership reaction; a follower forwards over the connection of its switch. The bearer
  // outlives the tracker's switches (the daemon stops before the start-up returns).
  bundle.peerHandler = p2p::tracker::handler::InitPeerHandler(
      ctx, bearer, bundle.peerService, *haService,
      [&bearer, haService, target = routerTarget(*config)](
          const commons::Context& c, std::shared_ptr<grpc::Channel> connection) {
        auto proxy = p2p::tracker::proxy::NewGrpcProxy(
            c, bearer, haService, std::move(connection),
            p2p::tracker::peer_proxy::kPeerTrackingResource, {.target = target});
        return p2p::tracker::peer_proxy::NewPeerProxyService(c, bearer, std::move(proxy));
      });
  // 10 joinHandler, 11 rootcertHandler, 12 proxyHandler:
  bundle.joinHandler =
      handler::NewPeerJoinHandler(ctx, bearer, joinService, certificateService, haService);
  bundle.rootcertHandler =
      handler::NewRootCertificateResourceServer(ctx, config, bearer, certificateService, haService);
  bundle.proxyHandler = handler::NewProxy(base.depotry);
  // 13 trackerHandler:
  bundle.trackerHandler = p2p::tracker::rest::NewTrackerHandler(
      config, bearer, haService, bundle.peerConfigService, base.home->DataDir(), bundle.peerService,
      distribution, base.access, bundle.usageService, conductor);
  // 14: a leadership reaction.
  bundle.usageHandler = handler::InitUsageHandler(
      ctx, bearer, bundle.usageService, *haService,
      [&bearer, haService, target = routerTarget(*config)](
          const commons::Context& c, std::shared_ptr<grpc::Channel> connection) {
        auto proxy = p2p::tracker::proxy::NewGrpcProxy(c, bearer, haService, std::move(connection),
                                                       p2p::tracker::peer_proxy::kUsageResource,
                                                       {.target = target});
        return p2p::tracker::peer_proxy::NewUsageProxyService(c, bearer, std::move(proxy));
      },
      conductor);
  // 15
  bundle.trackerPeerHandler =
      p2p::tracker::handler::NewTrackerPeerHandler(ctx, bearer, bundle.peerService);
  // 16: each leadership term gets a call-home service of its own.
  if (base.callHomeClient) {
    bundle.callHomeCronJobFactory = [ctx, config, &bearer, peerService = bundle.peerService,
                                     client = base.callHomeClient, access = base.access,
                                     usage = bundle.usageService] {
      auto callHome = service::callhome::NewCallHomeService(ctx, config, bearer, peerService,
                                                            client, access, usage);
      callHome->Start();
      return cron::job::NewCallHomeCronJob(config, std::move(callHome));
    };
  }
  return bundle;
}

InitAppBundle initApplication(const commons::Context& ctx, const TrackerConfigPtr& config,
                              const LoggerBearer& bearer, const AccessWrapperPtr& access,
                              p2p::common::authentication::ClientPtr depotry,
                              p2p::common::authentication::PeerAuthServicePtr auth,
                              PieceCachePtr pieceCache, ha::ConnFactory connFactory,
                              service::callhome::HttpClientPtr callHomeClient) {
  Base base =
      initBase(ctx, bearer, access, std::move(depotry), std::move(auth), std::move(pieceCache));
  base.callHomeClient = std::move(callHomeClient);
  auto haService =
      initHaService(ctx, bearer, config, access, base.platformConfig, std::move(connFactory));
  // 3 topology service (root group GetSelfGroup), 4 distribution service:
  auto topology = service::topology::NewService(config);
  auto distribution = service::distribution::NewService(config, bearer, topology, base.auth);
  // The full tracker's factory hands the registry on unchanged.
  return initAppWithHaService(ctx, config, bearer, base, std::move(haService),
                              std::move(distribution), [](peer::PeerServicePtr s) { return s; });
}

// A follower reports itself to the leader from its first switch on.
Closers initHaSelfReportService(const commons::Context& ctx, const InitAppBundle& bundle,
                                Closers closeList) {
  auto selfPeer = bundle.selfPeerService;
  selfPeer->InitSelfPeerService(ctx);
  closeList.push_back([selfPeer](const commons::Context&) { selfPeer->StopReporting(); });
  return closeList;
}

// The daemon runs on a task of its own until StopHaDaemon; the task holds the service.
Closers configureHaDaemon(const commons::Context& ctx, const InitAppBundle& bundle,
                          Closers closeList) {
  ha::HaServicePtr haService = bundle.haService;
  commons::SpawnDetached([haService, ctx] { haService->StartHaDaemon(ctx); });
  closeList.push_back([haService](const commons::Context&) { haService->StopHaDaemon(); });
  return closeList;
}

// The scheduler outlives the leadership terms; its job follows leadership.
Closers configureCallHome(const commons::Context& ctx, commons::log::LoggerPtr logger,
                          const InitAppBundle& bundle, Closers closeList) {
  auto scheduler = cron::NewScheduler();
  scheduler->Start();
  auto closeJob =
      cron::job::AddCronJob(ctx, std::move(logger), scheduler, bundle.callHomeCronJobFactory,
                            "CallHome", *bundle.haService);
  closeList.push_back([closeJob, scheduler](const commons::Context&) {
    closeJob();
    scheduler->Stop();
  });
  return closeList;
}

void tryToHaLead(const commons::Context& ctx, const TrackerConfig& config,
                 const InitAppBundle& bundle, commons::log::Logger& logger) {
  auto leader = bundle.haService->CompeteOnLeaderPosition(ctx);
  if (!leader)
    logger.Panicfc(ctx, "Error when competing on cluster leadership %+v", leader.error());
  logger.Infofc(
      ctx, "High availability leader elected: %v is the cluster leader. This tracker is: %s, %s",
      commons::Sprintf("{%s %s}", leader->Address, leader->NodeId), config.GetSelfAddress(),
      config.GetNodeId());
}

platform::http::Handler configureTrackerHttpClient(
    const commons::Context& ctx, const TrackerConfig& config, commons::log::LoggerPtr logger,
    const InitAppBundle& bundle, p2p::common::authentication::TrackerAuthServicePtr auth) {
  const std::string text = config.GetTrackerServiceId();
  auto id = access_client::models::Parse(text);
  if (!id) {
    logger->Panicfc(ctx, "Failed to parse service id from Tracker configuration %s with error %+v",
                    text, id.error());
  }
  return p2p::tracker::rest::InitTrackerHttpRouter(ctx, logger, *id, bundle.trackerHandler,
                                                   std::move(auth));
}

}  // namespace

// The lean tracker's variant of initApplication: no join-key step, and a cluster service whose
// daemon nobody starts.
InitAppBundle InitApplicationNoJoin(const commons::Context& ctx, const TrackerConfigPtr& config,
                                    const LoggerBearer& bearer, PieceCachePtr pieceCache,
                                    p2p::common::authentication::PeerAuthServicePtr auth,
                                    const AccessWrapperPtr& access,
                                    service::callhome::HttpClientPtr callHomeClient,
                                    ha::ConnFactory connFactory,
                                    p2p::common::bridge::SystemTokenAttach attach,
                                    p2p::common::bridge::DownloadFunc download,
                                    p2p::common::authentication::ClientPtr depotry) {
  Base base =
      initBase(ctx, bearer, access, std::move(depotry), std::move(auth), std::move(pieceCache));
  base.callHomeClient = std::move(callHomeClient);
  auto haService = NewNoJoinKeyHaService(
      ha::NewHaService(ctx, bearer, config, access, base.platformConfig, std::move(connFactory)));
  auto topology = service::topology::NewService(config);
  auto distribution = service::distribution::NewService(config, bearer, topology, base.auth);
  auto factory = peer::GetDownloadingPeerServiceFactory(ctx, bearer, std::move(attach),
                                                        std::move(download));
  return initAppWithHaService(ctx, config, bearer, base, std::move(haService),
                              std::move(distribution), factory);
}

void StartTrackerWithPeerClient(const commons::Context& ctx, TrackerConfigPtr config,
                                p2p::common::LoggerBearerPtr bearer, AccessWrapperPtr access,
                                std::shared_ptr<p2p::common::pieces::PieceRetriever> pieces,
                                HandlerChannel httpHandlerFuncChan, CloseChannel closeChan,
                                ha::ConnFactory connFactory,
                                service::callhome::HttpClientPtr callHomeClient) {
  auto logger = bearer->GetLogger("bootstrap");
  // 1
  LogTrackerConfig(ctx, *logger, *config);
  checkConfiguredJoinKey(ctx, *bearer->GetLogger("startup"), *config);
  // 2
  auto depotry = p2p::common::depotry::NewHttpClient(ctx, *bearer, *config);
  // 3
  auto auth = p2p::common::authentication::NewTrackerAuthService(
      config, *bearer, access->GetTokenService(), depotry);
  // 4: with a piece source, the piece cache over it and the piece provider; without one neither.
  std::shared_ptr<p2p::common::pieces::TrackerPieceRetrieverConsumer> pieceCache;
  std::shared_ptr<grpc::Service> provider;
  if (pieces) {
    pieceCache =
        p2p::tracker::provider::NewPieceRetrieverConsumer(ctx, config, *bearer, std::move(pieces));
    provider = InitPeerClientForTracker(ctx, config, *bearer, pieceCache, auth);
  }
  // 5
  InitAppBundle bundle = initApplication(ctx, config, *bearer, access, depotry, auth, pieceCache,
                                         std::move(connFactory), std::move(callHomeClient));
  Closers closeList;
  // 6
  closeList = initHaSelfReportService(ctx, bundle, std::move(closeList));
  // 7
  closeList = configureCallHome(ctx, logger, bundle, std::move(closeList));
  // 8
  closeList.push_back([stop = bundle.usageService->StartTrafficReporterDaemon(ctx)](
                          const commons::Context&) { stop(); });
  // 9
  closeList = configureHaDaemon(ctx, bundle, std::move(closeList));
  // 10
  const ServerOptions options{.maximumMessageSizeMb = config->GetMaximumMessageSizeMb()};
  // 11
  closeList = ConfigureGrpcLocalServer(ctx, *config, *bearer, provider, bundle, options,
                                       std::move(closeList));
  closeList =
      ConfigureGrpcInsecureServer(ctx, *config, *bearer, bundle, options, std::move(closeList));
  closeList = ConfigureGrpcSecureServer(ctx, *config, *bearer, *access, provider, bundle, options,
                                        std::move(closeList));
  // 12
  logger->Infofc(ctx, "Tracker is up and running");
  // 13
  tryToHaLead(ctx, *config, bundle, *logger);
  // 14
  auto handler = configureTrackerHttpClient(ctx, *config, logger, bundle, auth);
  // 15: a hand-over; ferrant serves only once it holds the handler.
  (void)httpHandlerFuncChan.Send(ctx, std::move(handler));
  // 16
  ListenToCloseChannel(ctx, std::move(closeChan), *logger, closeList);
}

void StartTrackerInFerrant(const commons::Context& ctx, TrackerConfigPtr config,
                           p2p::common::LoggerBearerPtr bearer,
                           access_client::facade::AccessClientPtr client,
                           std::shared_ptr<p2p::common::pieces::PieceRetriever> pieces,
                           HandlerChannel httpHandlerFuncChan, CloseChannel closeChan) {
  p2p::common::application::ConfigureHttpRouterAccordingToLogLevel(*config);
  auto callHomeClient = service::callhome::NewCallHomeHttpClient();
  auto access = p2p::common::access_wrapper::NewAccessWrapper(std::move(client));
  auto connFactory = GetConnFactory(ctx, *config);
  StartTrackerWithPeerClient(ctx, std::move(config), std::move(bearer), std::move(access),
                             std::move(pieces), std::move(httpHandlerFuncChan),
                             std::move(closeChan), std::move(connFactory),
                             std::move(callHomeClient));
}

ha::ConnFactory GetConnFactory(const commons::Context& ctx, const TrackerConfig& config) {
  const std::string address = routerTarget(config);
  const int64_t limitMb = config.GetMaximumMessageSizeMb();
  // The leader given is ignored: the route-to header of each call picks the leader.
  return [ctx, address,
          limitMb](const ha::LeaderDetails&) -> commons::Result<std::shared_ptr<grpc::Channel>> {
    if (auto s = ctx.Check(); !s) return commons::Unexpected(s.error());
    grpc::ChannelArguments args;
    p2p::common::rpc::ApplyMessageSizeLimit(args, limitMb);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    (void)channel->GetState(true);  // start connecting in the background
    return channel;
  };
}

void ListenToCloseChannel(const commons::Context& ctx, CloseChannel closeChan,
                          commons::log::Logger& logger, const Closers& closeList) {
  auto event = closeChan.Recv(ctx);
  if (event) logger.Infofc(ctx, "Shutdown tracker... for event %v\n", *event);
  for (auto it = closeList.rbegin(); it != closeList.rend(); ++it) (*it)(ctx);
}

}  // namespace p2p::tracker::application
