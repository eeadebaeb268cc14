// The life of the peer after its entry has read the static configuration: Run wires every service
// in one fixed order (InitApplication), starts the background work, waits for the stop signal and
// stops everything in order.
//
//   commons::Channel<int> stop = CastOsSignalChannel(processCtx, signals);
//   Run(processCtx, bearer, staticConfig, std::nullopt, stop);   // returns once stopped
//
// Start-up shares one context whose deadline is the call time-out of the provisional
// configuration (30 s); it is cancelled as soon as the HTTP front exists. Start-up failures are
// logged at panic level, which throws commons::PanicError: the entry ends the process on it
// (ExitOnPanic, status kPanicExitStatus), as the peer's own tasks do.
//
// Shutdown, on the first value of the stop queue: "Shutdown peer %d...", then with the system
// token attached, last added first: the watch folder, the gRPC server, the traffic watcher, the
// tracker client (which reports the peer unavailable, bounded by the call time-out), the key
// service, the tracker connection; then the lean tracker's close queue (given a few seconds to
// be taken, since the lean tracker may have ended already); the HTTP front last, so
// that it answers until the end. Later values of the stop queue are never read.
//
// Threads: Run, the wiring and the shutdown run on the caller's thread.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/application/exit_status.h"
#include "p2p/client/application/features.h"
#include "p2p/client/global/config/client_config.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/global/config/static/static_config.h"
#include "p2p/client/handler/proxy/reverse/reverse_proxy.h"
#include "p2p/client/handler/system_handler.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/peer/watch_folder/folder_watcher.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/application/application.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "p2p/common/bundles/release_bundle_map.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/application/tracker.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace p2p::client::application {

using p2p::common::application::Closer;

// Everything InitApplication wired; Run owns it until the process ends.
struct InitAppBundle {
  std::shared_ptr<grpc::Service> fileProviderHandler;
  std::shared_ptr<grpc::Service> fileConsumerHandler;
  peer::download::send::ServicePtr downloadSendService;
  handler::SystemHttpHandlerPtr systemHttpHandler;
  tracker::TrackerServicePtr trackerService;
  peer::watch_folder::FolderWatcherPtr folderWatch;
  std::shared_ptr<grpc::Channel> grpcConn;
  p2p::common::authentication::PeerAuthServicePtr authClient;
  std::shared_ptr<certificate::PeerJoinClient> joinClient;
  key::ServicePtr keyService;
  certificate::ClientCertificateServicePtr certificateService;
  certificate::SigningServicePtr signingService;
  traffic_watcher::TrafficWatcherPtr trafficWatcher;
  // Network tests: both null until that feature is wired.
  std::shared_ptr<grpc::Service> randomFileProvider;
  tracker::AvailabilityReporterObserverPtr testService;
  config::ServicePtr configService;
  p2p::common::access_wrapper::AccessWrapperPtr accessWrapper;
  storage::file::BitfieldStorageServicePtr bitfieldStorageService;
  std::shared_ptr<p2p::common::authentication::ResourceClient> requestClient;
  p2p::common::authentication::ClientPtr depoClient;
  ReleaseBundleParts releaseBundleService;
  DockerParts dockerService;

  // Not handed to Run's steps, kept for the features wired over them.
  std::shared_ptr<p2p::common::bundles::ReleaseBundleMap> releaseBundleMap;
  std::shared_ptr<peer::download::send::DownloadService> downloadService;
  std::shared_ptr<traffic_watcher::UsageClient> usageClient;
  // The one pass-through to Depotry, shared by the download route and the docker proxy.
  handler::proxy::reverse::ReverseProxyPtr reverseProxy;
};

// The composite configuration the peer starts with: `staticConfig` over the provisional dynamic
// part (every managed value at its default, the state store's limits at their largest).
config::ClientConfigPtr NewStartingConfig(config::static_config::ClientConfigPtr staticConfig);

// Wires the peer's services in their fixed order. The only error it returns itself is a tracker
// address that no connection can be made to; the components' own start-up failures are logged
// at panic level (which throws).
commons::Result<InitAppBundle> InitApplication(const commons::Context& ctx,
                                               const commons::log::LoggerPtr& logger,
                                               const p2p::common::LoggerBearerPtr& bearer,
                                               config::ClientConfigPtr config);

// The first four entries of the shutdown list: the tracker connection, the key service, the
// tracker client, the traffic watcher (run in the reverse order).
std::vector<Closer> AddClosers(const InitAppBundle& app);

// Starts the key service's join daemon on a task of its own and returns after its first join.
void StartJoinDaemon(const commons::Context& ctx, const key::ServicePtr& keyService);

// Starts the watch folder, tells the started queue (when there is one), waits for the stop
// queue's first value, then runs the shutdown list and the lean tracker's close hand-over.
void WaitForClose(const commons::Context& ctx, commons::log::Logger& logger,
                  const config::Service& configService,
                  const peer::watch_folder::FolderWatcherPtr& folderWatch,
                  const key::Service& keyService, std::optional<commons::Channel<int>> started,
                  std::vector<Closer> closers, commons::Channel<int> stopSignals,
                  std::optional<p2p::tracker::application::CloseChannel> leanTrackerClose);

// The peer from wiring to shutdown; returns once stopped, leaving the services it wired alive
// for the process to end with (the caller exits next).
void Run(const commons::Context& ctx, const p2p::common::LoggerBearerPtr& bearer,
         config::static_config::ClientConfigPtr staticConfig,
         std::optional<commons::Channel<int>> started, commons::Channel<int> stopSignals);

}  // namespace p2p::client::application
