#include "p2p/tracker/service/peer/downloading_peer_service.h"

#include <string>
#include <utility>

#include "commons/base/task_group.h"
#include "p2p/common/authentication/auth_service.h"

namespace p2p::tracker::service::peer {
namespace {

using p2p::common::bridge::DownloadFunc;
using p2p::common::bridge::SystemTokenAttach;

class DownloadingPeerService final : public PeerService {
 public:
  DownloadingPeerService(commons::Context life, PeerServicePtr wrapped,
                         commons::log::LoggerPtr logger, SystemTokenAttach attach,
                         DownloadFunc download)
      : life_(std::move(life)),
        wrapped_(std::move(wrapped)),
        logger_(std::move(logger)),
        attach_(std::move(attach)),
        download_(std::make_shared<const DownloadFunc>(std::move(download))) {}

  commons::Result<tracker_pb::ReportDeletedFileResponse> DeleteFile(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path) override {
    return wrapped_->DeleteFile(ctx, timestamp, peerUrl, path);
  }

  commons::Result<tracker_pb::GetPeersInfoResponse> GetPeersInfo(
      const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
      std::string_view checksum) override {
    auto reply = wrapped_->GetPeersInfo(ctx, peerUrl, path, checksum);
    if (reply && reply->peers().empty()) startDownload(ctx, peerUrl, path);
    return reply;
  }

  commons::Result<std::vector<tracker_pb::PeerInfo>> GetMorePeers(
      const commons::Context& ctx, std::string_view peerUrl, std::string_view path,
      std::string_view checksum) override {
    return wrapped_->GetMorePeers(ctx, peerUrl, path, checksum);
  }

  std::vector<TrackerNode> TrackersToRandomList(const commons::Context& ctx) override {
    return wrapped_->TrackersToRandomList(ctx);
  }

  std::vector<PeerSnapshot> GetPeerSnapshots(const commons::Context& ctx,
                                             bool aliveOnly) override {
    return wrapped_->GetPeerSnapshots(ctx, aliveOnly);
  }

  int64_t GetPeersCount(bool aliveOnly) override { return wrapped_->GetPeersCount(aliveOnly); }

  std::vector<PeerSnapshot> NextSelfAvailableReport(const commons::Context& ctx) override {
    return wrapped_->NextSelfAvailableReport(ctx);
  }

  commons::Result<tracker_pb::PeerAvailableResponse> PeerAvailable(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      int64_t peerConfigRevision, std::string_view parentUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses)
      override {
    return wrapped_->PeerAvailable(ctx, timestamp, peerUrl, peerConfigRevision, parentUrl,
                                   children, statuses);
  }

  commons::Result<EncodedPeerAvailableReply> PeerAvailableEncoded(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      int64_t peerConfigRevision, std::string_view parentUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& children,
      const google::protobuf::RepeatedPtrField<tracker_pb::PeerDistributionStatus>& statuses)
      override {
    return wrapped_->PeerAvailableEncoded(ctx, timestamp, peerUrl, peerConfigRevision, parentUrl,
                                          children, statuses);
  }

  commons::Result<tracker_pb::PeerUnavailableResponse> PeerUnavailable(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl) override {
    return wrapped_->PeerUnavailable(ctx, timestamp, peerUrl);
  }

  void Refresh(const commons::Context& ctx) override { wrapped_->Refresh(ctx); }

  commons::Result<tracker_pb::RegisterPeerResponse> RegisterPeer(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      const google::protobuf::RepeatedPtrField<tracker_pb::File>& files, std::string_view version,
      std::string_view group, std::string_view parentGroup) override {
    return wrapped_->RegisterPeer(ctx, timestamp, peerUrl, files, version, group, parentGroup);
  }

  commons::Result<tracker_pb::ReportFileResponse> ReportFile(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path, std::string_view checksum, std::string_view bitfield,
      int64_t size) override {
    return wrapped_->ReportFile(ctx, timestamp, peerUrl, path, checksum, bitfield, size);
  }

  commons::Result<tracker_pb::ReportPieceResponse> ReportPiece(
      const commons::Context& ctx, TimePoint timestamp, std::string_view peerUrl,
      std::string_view path, std::string_view checksum, int64_t pieceNumber,
      std::string_view packageType) override {
    return wrapped_->ReportPiece(ctx, timestamp, peerUrl, path, checksum, pieceNumber,
                                 packageType);
  }

  commons::Result<tracker_pb::ReportTrackerPeerAvailableResponse> TrackerPeerAvailable(
      const commons::Context& ctx, std::string_view trackerUrl, std::string_view nodeId) override {
    return wrapped_->TrackerPeerAvailable(ctx, trackerUrl, nodeId);
  }

  void UpdatePeersAvailable(const commons::Context& ctx,
                            const std::vector<PeerSnapshot>& snapshots) override {
    wrapped_->UpdatePeersAvailable(ctx, snapshots);
  }

 private:
  // The download outlives the child's call, so it gets a context of its own that keeps only the
  // child's download token.
  void startDownload(const commons::Context& call, std::string_view peerUrl,
                     std::string_view path) {
    commons::Context fresh = p2p::common::authentication::ExtractAndAppendToOutgoingContext(
        call, life_, p2p::common::authentication::kUserAuthKey);
    if (attach_) fresh = attach_(fresh);
    commons::SpawnDetached([fresh = std::move(fresh), logger = logger_, download = download_,
                            client = std::string(peerUrl), file = std::string(path)] {
      logger->Infofc(fresh, "Found 0 peers to download file %s from, downloading file", file);
      commons::Status s = (*download) ? (*download)(fresh, client, file)
                                      : commons::Status(commons::Unexpected(commons::Errorf(
                                            "no download function was given")));
      if (!s) logger->Errorfc(fresh, "Failed to populate file %s: %+v", file, s.error());
    });
  }

  const commons::Context life_;
  const PeerServicePtr wrapped_;
  const commons::log::LoggerPtr logger_;
  const SystemTokenAttach attach_;
  // Shared with the detached tasks, which may outlive the service.
  const std::shared_ptr<const DownloadFunc> download_;
};

}  // namespace

PeerServicePtr NewDownloadingPeerService(const commons::Context& ctx, PeerServicePtr wrapped,
                                         const p2p::common::LoggerBearer& bearer,
                                         SystemTokenAttach attach, DownloadFunc download) {
  return std::make_shared<DownloadingPeerService>(ctx, std::move(wrapped),
                                                  bearer.GetLogger("downloading-peer-service"),
                                                  std::move(attach), std::move(download));
}

PeerServiceFactory GetDownloadingPeerServiceFactory(const commons::Context& ctx,
                                                    const p2p::common::LoggerBearer& bearer,
                                                    SystemTokenAttach attach,
                                                    DownloadFunc download) {
  return [ctx, logger = bearer.GetLogger("downloading-peer-service"), attach = std::move(attach),
          download = std::move(download)](PeerServicePtr wrapped) -> PeerServicePtr {
    return std::make_shared<DownloadingPeerService>(ctx, std::move(wrapped), logger, attach,
                                                    download);
  };
}

}  // namespace p2p::tracker::service::peer
