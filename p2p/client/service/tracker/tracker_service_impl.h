// The tracker client's private implementation (tracker_service.h has the contract).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/client/service/tracker/tracker_service.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace p2p::client::tracker {

using TrackerGroups = std::vector<std::vector<TrackerUrl>>;

// The address list after a registration reply: the topology's groups when its first group names
// an address, else the list unchanged.
void UpdateTrackerGroups(TrackerGroups& groups, const tracker_pb::ConnectionDetails& topology);
// One failover step over the list: drops the head address (or the head group), skips groups
// without addresses and falls back to the root; answers the address to make current.
TrackerUrl NextTrackerUrl(TrackerGroups& groups, const TrackerUrl& root);

class TrackerServiceImpl final : public TrackerService,
                                 public std::enable_shared_from_this<TrackerServiceImpl> {
 public:
  TrackerServiceImpl(config::ServicePtr configService, commons::log::LoggerPtr logger,
                     storage::file::BitfieldStorageServicePtr bitfieldStorage,
                     certificate::ClientCertificateServicePtr certificateService,
                     key::ServicePtr keyService, TrackerConnectorPtr root,
                     std::shared_ptr<common::bundles::Service> rbVerification, Options options);
  ~TrackerServiceImpl() override;

  void Close(const commons::Context& ctx) override;
  commons::Status DeleteFile(const commons::Context& ctx, const std::string& name) override;
  commons::Result<tracker_pb::GetMorePeersResponse> MorePeers(
      const commons::Context& ctx, const tracker_pb::GetMorePeersRequest& request) override;
  commons::Result<tracker_pb::GetPeersInfoResponse> PeersInfo(
      const commons::Context& ctx, const tracker_pb::GetPeersInfoRequest& request) override;
  commons::Status RegisterOnTracker(const commons::Context& ctx) override;
  commons::Status ReportFile(const commons::Context& ctx, std::span<const uint8_t> checksum,
                             int64_t size, const std::string& name,
                             std::span<const uint8_t> bitfield) override;
  commons::Status ReportPiece(const commons::Context& ctx, std::span<const uint8_t> checksum,
                              const std::string& name, int pieceNumber) override;
  void QueuePieceReport(const commons::Context& ctx, std::span<const uint8_t> checksum,
                        const std::string& name, int pieceNumber) override;
  void SetCompanionTracker(const commons::Context& ctx,
                           common::bridge::LeanTrackerServicePtr companion) override;
  void SetObserver(const commons::Context& ctx, AvailabilityReporterObserverPtr observer) override;
  void SetReleaseBundleConsumer(const commons::Context& ctx,
                                ReleaseBundleConsumer consumer) override;

 private:
  // Registration (under registerMutex_ from the attempt on).
  commons::Status registerOnTracker(const commons::Context& ctx);
  commons::Status registrationAttempt(const commons::Context& ctx);
  commons::Status trackerRegistrationWithRedirect(const commons::Context& ctx, bool allowRedirect);
  commons::Status saveConfig(const commons::Context& ctx,
                             const tracker_pb::RegisterPeerResponse& reply,
                             const TrackerUrl& url);
  commons::Status updateReportingTracker(const commons::Context& ctx,
                                         const tracker_pb::RegisterPeerResponse& reply);
  // Whether the current tracker changed.
  commons::Result<bool> replaceTrackerConnector(const commons::Context& ctx,
                                                const TrackerUrl& url);
  // Caller holds registerMutex_.
  commons::Result<bool> replaceToNextTrackerConnector(const commons::Context& ctx);
  commons::Result<std::vector<tracker_pb::File>> getPeerCurrentFiles(const commons::Context& ctx);

  // Heartbeat.
  bool isRegistered();
  bool isClosed();
  void cancelCurrentReporter();
  void registerAvailabilityReporter(const commons::Context& ctx);
  void availabilityReporter(const commons::Context& reporterCtx);
  void failover(const commons::Context& reporterCtx);
  tracker_pb::PeerAvailableRequest createPeerAvailableRequest(const commons::Context& ctx,
                                                              const TrackerConnector& connector);
  void applyAvailableReply(const commons::Context& ctx,
                           const tracker_pb::PeerAvailableResponse& reply);
  void handleResponseReleaseBundles(const commons::Context& ctx,
                                    const tracker_pb::PeerAvailableResponse& reply);

  void pieceReportLoop();

  // Runs `fn` on a task the service owns; the destructor waits for it.
  void spawn(std::function<void()> fn);
  common::bridge::LeanTrackerServicePtr companion();
  std::string selfAddress() const;

  const config::ServicePtr config_;
  const commons::log::LoggerPtr logger_;
  const storage::file::BitfieldStorageServicePtr bitfieldStorage_;
  const certificate::ClientCertificateServicePtr certificateService_;
  const key::ServicePtr keyService_;
  const TrackerConnectorPtr rootTrackerConnector_;
  const std::shared_ptr<common::bundles::Service> rbVerificationService_;
  const Options options_;
  const std::string sanitizedWatchFolder_;

  // The current connector, swapped whole. Not std::atomic<std::shared_ptr>: libstdc++ 12's load
  // releases its lock bit with relaxed order, a race with the next store.
  class ConnectorCell {
   public:
    explicit ConnectorCell(TrackerConnectorPtr c) : connector_(std::move(c)) {}
    TrackerConnectorPtr load() const {
      std::lock_guard lock(mu_);
      return connector_;
    }
    void store(TrackerConnectorPtr c) {
      std::lock_guard lock(mu_);
      connector_ = std::move(c);
    }

   private:
    mutable std::mutex mu_;
    TrackerConnectorPtr connector_;
  };
  ConnectorCell trackerConnector_;

  // Every context of the service's own tasks derives from this one; the destructor ends it.
  commons::Context life_ = commons::Context::Background();
  commons::CancelFunc endLife_;

  std::mutex registerMutex_;  // registration, failover steps, trackersUrls_
  TrackerGroups trackersUrls_;

  std::mutex cancelMutex_;  // currentReporterCancel_, closed_, heartbeatsInFlight_
  std::optional<commons::CancelFunc> currentReporterCancel_;
  bool closed_ = false;
  int heartbeatsInFlight_ = 0;
  std::condition_variable heartbeatEnded_;

  std::mutex reportPieceLock_;

  std::mutex settersMu_;  // companion_, observer_, releaseBundleConsumer_
  common::bridge::LeanTrackerServicePtr companion_;
  AvailabilityReporterObserverPtr observer_;
  ReleaseBundleConsumer releaseBundleConsumer_;

  struct QueuedPiece {
    commons::Context ctx;
    std::vector<uint8_t> checksum;
    std::string name;
    int pieceNumber;
  };
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<QueuedPiece> queue_;
  bool queueClosed_ = false;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::list<Task> tasks_;
  bool tasksClosed_ = false;
};

}  // namespace p2p::client::tracker
