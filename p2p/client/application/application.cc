#include "p2p/client/application/application.h"

#include <chrono>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "p2p/client/application/grpc_server.h"
#include "p2p/client/application/http_server.h"
#include "p2p/client/application/lean_tracker.h"
#include "p2p/client/application/version.h"
#include "p2p/client/global/config/listener/rate_limiter.h"
#include "p2p/client/global/config/self_address.h"
#include "p2p/client/handler/consumer/file_consumer_handler.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/engine/download_service_impl.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/storage/local/local_file_store.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/authentication/token_verifier.h"
#include "p2p/common/bundles/verify.h"
#include "p2p/common/handler/file_provider_handler.h"
#include "p2p/common/pieces/file_service.h"
#include "p2p/common/protocols/peer_tracking_client.h"

namespace p2p::client::application {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using p2p::common::LoggerBearer;

// How long the shutdown offers the lean tracker its close value: it may have ended already.
constexpr auto kLeanTrackerCloseWait = std::chrono::seconds(5);

// A component that failed without stopping the program (a logger whose panic level does not
// throw) stops it here.
[[noreturn]] void PanicWith(commons::log::Logger& logger, const commons::Context& ctx,
                            const commons::Error& error) {
  logger.Panicfc(ctx, "%+v", error);
  throw commons::PanicError(error.message());
}

template <typename T>
T Must(commons::Result<T> result, commons::log::Logger& logger, const commons::Context& ctx) {
  if (!result) PanicWith(logger, ctx, result.error());
  return std::move(*result);
}

}  // namespace

config::ClientConfigPtr NewStartingConfig(config::static_config::ClientConfigPtr staticConfig) {
  return config::NewClientConfig(std::move(staticConfig), config::NewProvisionalDynamicConfig());
}

commons::Result<InitAppBundle> InitApplication(const commons::Context& ctx,
                                               const commons::log::LoggerPtr& logger,
                                               const p2p::common::LoggerBearerPtr& bearerPtr,
                                               config::ClientConfigPtr composite) {
  const LoggerBearer& bearer = *bearerPtr;
  InitAppBundle app;

  app.configService = config::NewService(bearer, composite);
  auto supplier = config::NewCommonConfigSupplier(app.configService);
  app.bitfieldStorageService =
      storage::file::NewBitfieldStorageService(ctx, app.configService, bearer);
  auto localStore = storage::local::NewLocalFileStore(ctx, bearer, app.bitfieldStorageService);
  // The file service's supplier is its own, over the same service.
  auto fileService = p2p::common::pieces::NewFileService(
      ctx, config::NewCommonConfigSupplier(app.configService), bearer, localStore,
      config::listener::NewListeningUploadRateLimiter(config::listener::kFileUploadRateLimit,
                                                      *app.configService));
  p2p::common::config::CommonConfigPtr commonConfig = app.configService->GetConfig();
  auto staticConfig = app.configService->GetConfig()->GetStaticConfig();

  auto rootCertClientFactory =
      util::NewRootCertClientFactory(ctx, logger, staticConfig);
  auto certificates = certificate::NewCertificateService(ctx, bearer, *app.configService,
                                                         std::move(rootCertClientFactory));
  if (!certificates) return commons::Unexpected(certificates.error());
  app.certificateService = *certificates;

  const std::string trackerUrl = app.configService->GetConfig()->GetTrackerUrl();
  auto connection =
      util::InitGrpcTlsClient(ctx, *app.configService, *app.certificateService, trackerUrl);
  if (!connection) return commons::Unexpected(connection.error());
  app.grpcConn = *connection;

  std::shared_ptr<certificate::RootCertificateClient> rootCertificateClient =
      tracker_pb::RootCertificateResource::NewStub(app.grpcConn);
  auto tokenCertificate = certificate::NewTokenCertificateProvider(ctx, *app.configService, bearer,
                                                                   *rootCertificateClient);
  if (!tokenCertificate) return commons::Unexpected(tokenCertificate.error());

  auto access = p2p::common::access_wrapper::InitAccessClient((*tokenCertificate)->Get(),
                                                              *commonConfig, logger);
  if (!access) return commons::Unexpected(access.error());
  app.accessWrapper = *access;
  auto tokenService = app.accessWrapper->GetPermissionLessTokenService();

  app.requestClient = p2p::common::authentication::NewResourceClient(app.grpcConn);
  app.depoClient = p2p::common::authentication::NewHttpForwarder(app.requestClient);

  app.authClient = p2p::common::authentication::NewPeerAuthService(
      commonConfig, bearer, p2p::common::authentication::VerifierOf(tokenService), app.depoClient);
  app.reverseProxy =
      handler::proxy::reverse::NewReverseProxy(logger, app.depoClient, app.configService);

  app.fileProviderHandler = p2p::common::handler::NewFileProviderResource(
      ctx, supplier, bearer, fileService, app.authClient);

  app.joinClient = tracker_pb::PeerJoinResource::NewStub(app.grpcConn);
  app.keyService = key::NewKeyService(bearer, *app.configService, app.joinClient);

  std::shared_ptr<p2p::common::protocols::PeerTrackingClient> trackingClient =
      p2p::common::protocols::NewPeerTrackingResourceClient(app.grpcConn);
  auto connector = tracker::NewTrackerConnector(std::move(trackingClient), trackerUrl);
  app.trackerService = tracker::NewTrackerService(
      ctx, app.configService, bearer, app.bitfieldStorageService, app.certificateService,
      app.keyService, std::move(connector),
      std::shared_ptr<p2p::common::bundles::Service>(p2p::common::bundles::NewService()));

  auto splicer = peer::download::NewSplicerService(ctx, app.configService, bearer,
                                                   app.bitfieldStorageService, app.trackerService);

  app.usageClient = tracker_pb::UsageResource::NewStub(app.grpcConn);
  app.trafficWatcher = traffic_watcher::NewTrafficWatcher(ctx, bearer, app.keyService,
                                                          app.configService, app.usageClient);

  auto registrar = peer::download::clients::NewDownloadingClientsRegistrar(
      app.configService, app.bitfieldStorageService, bearer);
  auto resultsRelay = peer::download::NewDownloadResultsProxy(ctx, app.configService, bearer);
  app.downloadService = peer::download::engine::NewDownloadService(
      ctx, app.configService, bearer, splicer, app.bitfieldStorageService, app.trackerService,
      app.certificateService, app.trafficWatcher, registrar, std::move(resultsRelay));

  app.downloadSendService = peer::download::send::NewService(app.downloadService, bearer);
  app.fileConsumerHandler = handler::consumer::NewFileConsumerResource(
      ctx, bearer, app.downloadSendService, app.keyService, app.authClient);
  app.systemHttpHandler = handler::NewSystemHttpResource(ctx, bearer);

  app.folderWatch = peer::watch_folder::NewFolderWatcher(
      ctx, app.configService, bearer, app.bitfieldStorageService, app.trackerService,
      app.keyService);

  NetworkInspectParts inspect = WireNetworkInspect(ctx, bearerPtr, app);
  app.randomFileProvider = std::move(inspect.randomFileProvider);
  app.testService = std::move(inspect.testService);

  app.signingService =
      certificate::NewSigningService(ctx, bearer, *app.configService, app.accessWrapper);

  // A bundle that finished its tests needs no further step here.
  app.releaseBundleMap = p2p::common::bundles::NewReleaseBundleMap(
      [](const std::string&, p2p::common::bundles::State) -> commons::Status { return {}; });
  app.releaseBundleService = WireReleaseBundles(ctx, bearerPtr, app);
  app.dockerService = WireDocker(ctx, bearerPtr, app);
  return app;
}

std::vector<Closer> AddClosers(const InitAppBundle& app) {
  std::vector<Closer> closers;
  // gRPC C++ has no close of a channel its stubs still hold: once the services that call the
  // tracker are closed, dropping this handle is all there is; the connection ends with them.
  closers.push_back([conn = app.grpcConn](const commons::Context&) mutable { conn.reset(); });
  closers.push_back([keys = app.keyService](const commons::Context& ctx) { keys->Close(ctx); });
  closers.push_back(
      [tracker = app.trackerService](const commons::Context& ctx) { tracker->Close(ctx); });
  closers.push_back(
      [watcher = app.trafficWatcher](const commons::Context& ctx) { watcher->Close(ctx); });
  return closers;
}

void StartJoinDaemon(const commons::Context& ctx, const key::ServicePtr& keyService) {
  commons::Channel<int> joined(0);
  std::thread([ctx, keyService, joined]() mutable {
    ExitOnPeerPanic([&] { keyService->JoinDaemon(ctx, joined); });
    // A daemon that ends without a first join (its context ended) must not leave start-up
    // waiting.
    joined.Close();
  }).detach();
  (void)joined.Recv(ctx);
}

void WaitForClose(const commons::Context& ctx, commons::log::Logger& logger,
                  const config::Service& configService,
                  const peer::watch_folder::FolderWatcherPtr& folderWatch,
                  const key::Service& keyService, std::optional<commons::Channel<int>> started,
                  std::vector<Closer> closers, commons::Channel<int> stopSignals,
                  std::optional<p2p::tracker::application::CloseChannel> leanTrackerClose) {
  closers.push_back(folderWatch->WatcherForWatchFolder(ctx));
  if (started) (void)started->Send(ctx, 1);

  // Read once: a later signal finds nobody reading and changes nothing.
  (void)stopSignals.Recv(ctx);

  logger.Infofc(ctx, "Shutdown peer %d...", configService.GetConfig()->GetGrpcPort());
  const commons::Context withToken = keyService.AttachTokenToContext(ctx);
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) (*it)(withToken);
  if (leanTrackerClose) {
    auto [closeCtx, cancel] = commons::WithTimeout(ctx, kLeanTrackerCloseWait);
    (void)leanTrackerClose->Send(closeCtx, "1");
    cancel();
  }
}

void Run(const commons::Context& ctx, const p2p::common::LoggerBearerPtr& bearer,
         config::static_config::ClientConfigPtr staticConfig,
         std::optional<commons::Channel<int>> started, commons::Channel<int> stopSignals) {
  auto composite = NewStartingConfig(std::move(staticConfig));
  auto [startCtx, cancelStart] = commons::WithTimeout(ctx, composite->GetMaximumCallTimeout());

  commons::log::LoggerPtr logger = bearer->GetLogger("bootstrap");
  logger->Infofc(ctx, "Peer %s", PeerVersion().InfoString());

  auto wired = InitApplication(startCtx, logger, bearer, composite);
  if (!wired) {
    logger->Panicfc(ctx, "Failed to initialize app with error: %+v", wired.error());
    throw commons::PanicError("Failed to initialize app with error: " + wired.error().message());
  }
  // Everything wired lives until the process ends (the entry exits as soon as Run returns): no
  // component's destructor, which may wait for its tasks, stands between the stop and the exit.
  auto* wiredForLife = new InitAppBundle(std::move(*wired));
  InitAppBundle& app = *wiredForLife;

  std::vector<Closer> closers = AddClosers(app);
  if (app.testService) app.trackerService->SetObserver(ctx, app.testService);

  config::UpdateDefaultIps(startCtx, *logger, *app.configService->GetConfig()->GetStaticConfig(),
                           *app.joinClient);
  StartJoinDaemon(ctx, app.keyService);
  app.trafficWatcher->StartTrafficReporterDaemon(ctx);

  commons::log::LoggerPtr grpcLogger = bearer->GetLogger("grpc-server-ssl");
  auto current = app.configService->GetConfig();
  PeerGrpcServerPtr grpcServer = Must(
      InitGrpcSecureServerForPeer(
          startCtx, *grpcLogger, *app.signingService, *app.joinClient,
          current->GetCertificatesFolderPath(),
          [&app](PeerGrpcServer& server) {
            (void)server.RegisterService(app.fileProviderHandler);
            (void)server.RegisterService(app.fileConsumerHandler);
            if (app.randomFileProvider) (void)server.RegisterService(app.randomFileProvider);
          }),
      *grpcLogger, startCtx);

  LeanTracker lean = InitLeanTracker(
      ctx, bearer, app.configService,
      {app.accessWrapper, app.depoClient, app.keyService, app.bitfieldStorageService,
       app.downloadSendService},
      *grpcServer, logger);
  app.trackerService->SetCompanionTracker(ctx, lean.service);
  if (app.releaseBundleService.consumer) {
    app.trackerService->SetReleaseBundleConsumer(ctx, app.releaseBundleService.consumer);
  }

  if (auto served = ServeGrpcServer(ctx, *logger, current->GetSelfGrpcAddress(), *grpcServer);
      !served) {
    PanicWith(*logger, ctx, served.error());
  }

  if (auto registered = app.trackerService->RegisterOnTracker(startCtx); !registered) {
    logger->Infofc(ctx, "Could not register on tracker %+v", registered.error());
  }
  closers.push_back([server = grpcServer.get()](const commons::Context&) { server->Stop(); });

  HttpFrontHandlers handlers;
  handlers.generic_proxy = WireDownloadProxy(startCtx, bearer, app);
  handlers.docker_proxy = app.dockerService.dockerProxy;
  handlers.release_bundle_latest = app.dockerService.releaseBundleLatest;
  handlers.connect = WireForwardProxy(startCtx, bearer, app);
  HttpServerPtr http = InitAndListenHttpServer(startCtx, app.configService, logger,
                                               app.systemHttpHandler, std::move(handlers));
  cancelStart();

  WaitForClose(ctx, *logger, *app.configService, app.folderWatch, *app.keyService, started,
               std::move(closers), stopSignals, lean.closeChan);
  CloseHttpServer(*http, *logger, ctx);
  (void)grpcServer.release();
}

}  // namespace p2p::client::application
