#include "p2p/client/application/lean_tracker.h"

#include <chrono>
#include <string>
#include <utility>

#include "commons/base/format.h"
#include "p2p/client/service/tracker/peer_tracking_proxy.h"
#include "p2p/common/config/client_config.h"
#include "p2p/tracker/config/tracker_config_impl.h"

namespace p2p::client::application {
namespace {

using storage::file::FileStatus;

// The managed part as the tracker sent it; an empty document when there is none.
const p2p::common::config::ClientConfig& DynamicPartOf(const config::ClientConfig& config,
                                                       config::DynamicConfigPtr& holder) {
  holder = config.GetDynamicConfig();
  if (!holder) holder = std::make_shared<const p2p::common::config::ClientConfigImpl>();
  return *holder;
}

commons::Status HandOverDynamicConfig(const commons::Context& ctx,
                                      p2p::common::bridge::LeanTrackerService& lean,
                                      const config::ClientConfig& config) {
  config::DynamicConfigPtr holder;
  return lean.UpdateDynamicConfig(ctx, DynamicPartOf(config, holder));
}

}  // namespace

p2p::tracker::config::TrackerConfigPtr ConvertToTrackerConfig(const config::ClientConfig& config) {
  auto out = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  out->MinimumPeerUnavailableLeewayMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          config.GetMinimumPeerUnavailableLeeway())
          .count();
  out->UploadRateLimitKb = config.GetUploadRateLimit();
  out->SubpieceSize = config.GetSubpieceSize();
  out->MaximumPeersToServe = config.GetMaximumPeersToServe();
  out->SelfGroup = config.GetSelfGroup();
  out->ParentGroup = config.GetParentGroup();
  out->LogLevel = config.GetLogLevel();
  return out;
}

p2p::common::bridge::DownloadFunc GetDownloadFunc(commons::log::LoggerPtr logger,
                                                  const LeanTrackerInputs& inputs) {
  return [logger = std::move(logger), store = inputs.fileStore, send = inputs.sendService](
             const commons::Context& ctx, std::string_view requester,
             std::string_view filePath) -> commons::Status {
    const std::string path(filePath);
    auto state = store->FileStateIfExist(ctx, path);
    if (!state) return commons::Unexpected(state.error());
    if (*state && ((*state)->Status == FileStatus::kFileStatusDownloading ||
                   (*state)->Status == FileStatus::kFileStatusFinished)) {
      logger->Infofc(ctx, "File already being downloaded or exists: %s", path);
      return {};
    }
    // Nobody receives the bytes: the file only lands in the cache, and the child's traffic is not
    // the peer's to report.
    return send->DownloadFromPeersAndSendToClient(
        ctx, std::string(requester), path, "",
        [](const peer::download::clients::PieceData&, int64_t) -> commons::Status { return {}; },
        /*reportTraffic=*/false);
  };
}

p2p::tracker::application::ClientFactoryFunc GetPeerTrackingClientFactoryFunc(
    p2p::common::LoggerBearerPtr bearer) {
  return [bearer = std::move(bearer)](p2p::tracker::service::peer::PeerServicePtr registry) {
    return p2p::common::protocols::PeerTrackerClientFactory(
        [bearer, registry](const std::shared_ptr<grpc::ChannelInterface>& channel) {
          return tracker::NewPeerTrackingProxy(
              *bearer, registry, p2p::common::protocols::NewPeerTrackingResourceClient(channel));
        });
  };
}

LeanTracker InitLeanTracker(const commons::Context& ctx, p2p::common::LoggerBearerPtr bearer,
                            config::ServicePtr configService, const LeanTrackerInputs& inputs,
                            PeerGrpcServer& server, commons::log::LoggerPtr logger) {
  // 1
  LeanTracker lean;
  // 2
  auto clientFactoryFunc = GetPeerTrackingClientFactoryFunc(bearer);
  // 3
  auto current = configService->GetConfig();
  auto trackerConfig = ConvertToTrackerConfig(*current);
  // 4
  auto download = GetDownloadFunc(logger, inputs);
  // 5
  p2p::common::bridge::SystemTokenAttach attach = [keys = inputs.keyService](
                                                      const commons::Context& c) {
    return keys->AttachTokenToContext(c);
  };
  // 6
  lean.service = p2p::tracker::application::AsyncStartLeanTracker(
      ctx, std::move(trackerConfig), bearer, inputs.access,
      [&server](std::shared_ptr<grpc::Service> service) {
        return server.RegisterService(std::move(service));
      },
      lean.closeChan, inputs.depotry, std::move(attach), std::move(download),
      std::move(clientFactoryFunc));
  // 7
  if (auto s = HandOverDynamicConfig(ctx, *lean.service, *current); !s) {
    logger->Panicfc(ctx, "Error updating tracker config: %v", s.error());
  }
  // 8: every update gives the children a new revision, whatever changed.
  std::weak_ptr<p2p::common::bridge::LeanTrackerService> weak = lean.service;
  configService->RegisterUpdateListener(
      "leanTrackerService",
      [ctx, weak, logger](const config::SnapshotPtr&, const config::SnapshotPtr& updated) {
        auto service = weak.lock();
        if (!service) return;
        if (auto s = HandOverDynamicConfig(ctx, *service, *updated->GetConfig()); !s) {
          logger->Warningfc(ctx, "Failed to update tracker config for children. %v", s.error());
        }
      });
  // 9
  return lean;
}

}  // namespace p2p::client::application
