// The tracker client: the peer's only road to the tracker's peer-tracking service.
//
//   auto root = NewTrackerConnector(rootClient, config->GetConfig()->GetTrackerUrl());
//   auto tracker = NewTrackerService(ctx, config, bearer, store, roots, keys, root, pgp);
//   tracker->SetCompanionTracker(ctx, leanTracker);         // optional, before registration
//   tracker->RegisterOnTracker(startupCtx);                 // then heartbeats every period
//   tracker->ReportPiece(keys->AttachTokenToContext(ctx), sha256, name, 3);
//   tracker->Close(keys->AttachTokenToContext(ctx));        // says goodbye, no heartbeat after it
//
// Registration sends every file the peer holds (the top-level entries of the watch folder, then
// the store's known files), follows the root tracker's topology to its reporting tracker (one
// hop) and moves along the tracker addresses when one fails. From the first registration until
// Close one availability reporter runs; a failed heartbeat moves to the next address and
// registers again, so the heartbeat never stops before Close.
//
// Every unary call to a tracker is bounded by maximumCallTimeoutMillis unless the caller's
// context ends earlier; a missed deadline is a failure like any other.
//
// Thread safety: every operation may be called from any task at once. Registrations and failover
// steps run one at a time; piece reports reach the tracker one at a time. Destroying the service
// ends its tasks (heartbeat, failover, test orders, piece-report queue) and waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/global/config/static/static_config.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/bridge/lean_tracker_service.h"
#include "p2p/common/bundles/release_bundle.h"
#include "p2p/common/bundles/verify.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/peer_tracking.pb.h"
#include "p2p/common/protocols/peer_tracking_client.h"

namespace p2p::client::tracker {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using PeerTrackingClient = common::protocols::PeerTrackingClient;
using TrackerUrl = std::string;

// One tracker: its client and its address. Never changed: moving to another tracker makes a new
// connector.
class TrackerConnector {
 public:
  TrackerConnector(std::shared_ptr<PeerTrackingClient> client, TrackerUrl url)
      : client_(std::move(client)), url_(std::move(url)) {}
  PeerTrackingClient& Client() const { return *client_; }
  const TrackerUrl& Url() const { return url_; }

 private:
  const std::shared_ptr<PeerTrackingClient> client_;
  const TrackerUrl url_;
};
using TrackerConnectorPtr = std::shared_ptr<const TrackerConnector>;

TrackerConnectorPtr NewTrackerConnector(std::shared_ptr<PeerTrackingClient> client, TrackerUrl url);

// Receives the network-test orders of heartbeat replies, each in a task of its own.
class AvailabilityReporterObserver {
 public:
  virtual ~AvailabilityReporterObserver() = default;
  virtual void Observe(const commons::Context& ctx,
                       const tracker_pb::PeerNetworkInspectDescriptor& order) = 0;
};
using AvailabilityReporterObserverPtr = std::shared_ptr<AvailabilityReporterObserver>;

// Receives each verified release bundle of a heartbeat reply, on the heartbeat's task.
using ReleaseBundleConsumer = std::function<void(const commons::Context& ctx,
                                                 common::bundles::InternalBundleDescriptorPtr)>;

class TrackerService {
 public:
  virtual ~TrackerService() = default;

  // Stops the heartbeat and registration for good, waits for a heartbeat or registration call in
  // flight (each bounded by the call time-out), then reports the peer unavailable with the
  // caller's context, so that nothing reaches the tracker after the goodbye.
  virtual void Close(const commons::Context& ctx) = 0;
  virtual commons::Status DeleteFile(const commons::Context& ctx, const std::string& name) = 0;
  virtual commons::Result<tracker_pb::GetMorePeersResponse> MorePeers(
      const commons::Context& ctx, const tracker_pb::GetMorePeersRequest& request) = 0;
  virtual commons::Result<tracker_pb::GetPeersInfoResponse> PeersInfo(
      const commons::Context& ctx, const tracker_pb::GetPeersInfoRequest& request) = 0;
  // Goes back to the root tracker and registers there (following its redirect); a reporter runs
  // afterwards whether it succeeded or not. After Close it fails with "tracker client is closed".
  virtual commons::Status RegisterOnTracker(const commons::Context& ctx) = 0;
  // `checksum`: the raw SHA-256 of the whole file.
  virtual commons::Status ReportFile(const commons::Context& ctx,
                                     std::span<const uint8_t> checksum, int64_t size,
                                     const std::string& name,
                                     std::span<const uint8_t> bitfield) = 0;
  // One report at a time reaches the tracker; the package type comes from the context
  // ("Generic" when it carries none).
  virtual commons::Status ReportPiece(const commons::Context& ctx,
                                      std::span<const uint8_t> checksum, const std::string& name,
                                      int pieceNumber) = 0;
  // Queues a ReportPiece for a task of the service that sends them in order, so the caller never
  // waits for the tracker. A full queue drops the report with a warning; after Close nothing is
  // queued. The context's values (token, package type) go with the report; its end and deadline
  // do not.
  virtual void QueuePieceReport(const commons::Context& ctx, std::span<const uint8_t> checksum,
                                const std::string& name, int pieceNumber) = 0;
  virtual void SetCompanionTracker(const commons::Context& ctx,
                                   common::bridge::LeanTrackerServicePtr companion) = 0;
  virtual void SetObserver(const commons::Context& ctx,
                           AvailabilityReporterObserverPtr observer) = 0;
  virtual void SetReleaseBundleConsumer(const commons::Context& ctx,
                                        ReleaseBundleConsumer consumer) = 0;
};
using TrackerServicePtr = std::shared_ptr<TrackerService>;

struct Options {
  size_t pieceReportQueueSize = 1024;
};

// Logs through the bearer's "tracker_service". Both the current and the root connector start as
// `root`; the companion is the bridge's default one and the release-bundle consumer does nothing.
TrackerServicePtr NewTrackerService(const commons::Context& ctx, config::ServicePtr configService,
                                    const common::LoggerBearer& bearer,
                                    storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                    certificate::ClientCertificateServicePtr certificateService,
                                    key::ServicePtr keyService, TrackerConnectorPtr root,
                                    std::shared_ptr<common::bundles::Service> rbVerification,
                                    Options options = {});

// The watch folder as a path prefix: sanitised, with "/" appended.
std::string SanitizeWatchFolder(const config::static_config::ClientConfig& config);

}  // namespace p2p::client::tracker
