#include "p2p/tracker/application/lean_tracker.h"

#include <utility>

#include <grpcpp/grpcpp.h>

#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "p2p/common/authentication/token_verifier.h"
#include "p2p/common/bundles/release_bundle_convert.h"
#include "p2p/common/config/client_config.h"
#include "p2p/tracker/application/grpc_server.h"

namespace p2p::tracker::application {
namespace {

namespace ha = p2p::tracker::service::ha;
namespace pc = access_client::platform_config;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;

class SimplePlatformConfigService final : public pc::PlatformConfigService {
 public:
  void AddChangeConsumer(pc::ChangeConsumer) override {}
  void AddFactory(const std::string&, pc::ConfigFactory) override {}
  commons::Status AtomicUpdate(const commons::Context&, const std::string&, pc::Apply) override {
    return {};
  }
  commons::Result<std::optional<pc::ConfigEntity>> GetConfig(const commons::Context&,
                                                             const std::string&) override {
    return std::optional<pc::ConfigEntity>();
  }
  commons::Status SetConfig(const commons::Context&, const pc::ConfigEntity&) override {
    return {};
  }
};

class InternalAccessWrapper final : public p2p::common::access_wrapper::AccessWrapper {
 public:
  explicit InternalAccessWrapper(std::shared_ptr<access_client::tokens::SlimTokenService> slim)
      : slimTokenService_(std::move(slim)) {}
  std::shared_ptr<access_client::tokens::CertificateService> GetCertificateService() override {
    return nullptr;
  }
  std::shared_ptr<access_client::tokens::SlimTokenService> GetPermissionLessTokenService()
      override {
    return slimTokenService_;
  }
  std::shared_ptr<p2p::common::access_wrapper::TokenServiceWrapper> GetTokenService() override {
    return nullptr;
  }
  std::shared_ptr<pc::PlatformConfigService> NewPlatformConfigurationService() override {
    return NewSimplePlatformConfigService();
  }

 private:
  const std::shared_ptr<access_client::tokens::SlimTokenService> slimTokenService_;
};

class NoJoinKeyHaService final : public ha::HaService {
 public:
  explicit NoJoinKeyHaService(ha::HaServicePtr wrapped) : wrapped_(std::move(wrapped)) {}

  commons::Result<commons::Context> AppendRouteToLeader(const commons::Context& ctx) override {
    return wrapped_->AppendRouteToLeader(ctx);
  }
  commons::Result<std::string> AttemptToWriteAndGetInitialJoinKey(
      const commons::Context&) override {
    return commons::Unexpected(noKey());
  }
  commons::Result<ha::LeaderDetails> CompeteOnLeaderPosition(const commons::Context& ctx) override {
    return wrapped_->CompeteOnLeaderPosition(ctx);
  }
  commons::Result<std::string> GenerateAndAttemptToSetJoinKey(
      const commons::Context&, std::optional<ha::ConfigEntity>) override {
    return commons::Unexpected(noKey());
  }
  commons::Result<ha::StoredRecord<ha::KeyDetails>> GetJoinKeyFromConfig(
      const commons::Context&) override {
    return commons::Unexpected(noKey());
  }
  commons::Result<ha::StoredRecord<ha::LeaderDetails>> GetLeaderFromConfig(
      const commons::Context& ctx) override {
    return wrapped_->GetLeaderFromConfig(ctx);
  }
  int64_t GetRevision(const commons::Context& ctx) override { return wrapped_->GetRevision(ctx); }
  commons::Status HandleStaleLeader(const commons::Context& ctx) override {
    return wrapped_->HandleStaleLeader(ctx);
  }
  void RegisterLeaderHandler(const commons::Context& ctx, ha::LeaderReaction reaction) override {
    wrapped_->RegisterLeaderHandler(ctx, std::move(reaction));
  }
  void RegisterProxyHandler(const commons::Context& ctx, ha::FollowerReaction reaction) override {
    wrapped_->RegisterProxyHandler(ctx, std::move(reaction));
  }
  void ReportErrorToDaemon(const commons::Context& ctx, int64_t revision) override {
    wrapped_->ReportErrorToDaemon(ctx, revision);
  }
  void StartHaDaemon(const commons::Context& ctx) override { wrapped_->StartHaDaemon(ctx); }
  void StopHaDaemon() override { wrapped_->StopHaDaemon(); }
  std::optional<ha::LeaderDetails> CurrentLeader() const override {
    return wrapped_->CurrentLeader();
  }

 private:
  static commons::Error noKey() {
    return commons::Errorf(commons::kinds::kFailedPrecondition, "%s", kNoJoinKeyMessage);
  }
  const ha::HaServicePtr wrapped_;
};

// The bridge between the peer's tracker client and the lean tracker's services. It keeps the
// bearer and the services it was built from alive: the gRPC server holds the handlers, which
// refer to them.
class LeanTrackerServiceImpl final : public p2p::common::bridge::LeanTrackerService {
 public:
  LeanTrackerServiceImpl(p2p::common::LoggerBearerPtr bearer, InitAppBundle bundle,
                         p2p::common::protocols::PeerTrackerClientFactory clientFactory)
      : bearer_(std::move(bearer)),
        bundle_(std::move(bundle)),
        peerTrackerClientFactory_(std::move(clientFactory)) {}

  std::unique_ptr<p2p::common::protocols::PeerTrackingClient> CreatePeerTrackingClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel) override {
    return peerTrackerClientFactory_(channel);
  }

  std::vector<tracker_pb::PeerDistributionStatus> GetDistributionStatus(
      const commons::Context&) override {
    std::vector<tracker_pb::PeerDistributionStatus> out;
    for (const auto& record : bundle_.distributionService->GetStatus()) {
      tracker_pb::PeerDistributionStatus status;
      status.set_peer_url(record.PeerUrl);
      for (auto& s : ConvertStatuses(record)) *status.add_statuses() = std::move(s);
      out.push_back(std::move(status));
    }
    return out;
  }

  std::vector<p2p::common::model::peer_tracking::PeerSnapshot> GetPeerSnapshots(
      const commons::Context& ctx) override {
    return bundle_.peerService->NextSelfAvailableReport(ctx);
  }

  commons::Status UpdateBundle(const commons::Context& ctx,
                               p2p::common::bundles::InternalBundleDescriptorPtr bundle) override {
    return bundle_.distributionService->UpdateBundle(ctx, std::move(bundle));
  }

  // Every call makes a new revision, so the children fetch the configuration again.
  commons::Status UpdateDynamicConfig(const commons::Context& ctx,
                                      const p2p::common::config::ClientConfig& config) override {
    auto converted = p2p::common::config::NewP2pPeerConfigInterface(config);
    if (!converted) {
      return commons::Unexpected(commons::Errorf(
          "Failed to convert dynamic config for the lean tracker: %w", converted.error()));
    }
    if (auto saved = bundle_.peerConfigService->Save(ctx, *converted); !saved) {
      return commons::Unexpected(
          commons::Errorf("Failed to save dynamic config for the lean tracker: %w", saved.error()));
    }
    return {};
  }

  void UpdatePeersAvailable(
      const commons::Context& ctx,
      std::vector<p2p::common::model::peer_tracking::PeerSnapshot> peers) override {
    bundle_.peerService->UpdatePeersAvailable(ctx, peers);
  }

 private:
  const p2p::common::LoggerBearerPtr bearer_;
  const InitAppBundle bundle_;
  const p2p::common::protocols::PeerTrackerClientFactory peerTrackerClientFactory_;
};

}  // namespace

std::vector<tracker_pb::Status> ConvertStatuses(
    const p2p::tracker::service::topology::PeerStatusDto& record) {
  std::vector<tracker_pb::Status> out;
  out.reserve(record.Statuses.size());
  for (const auto& entry : record.Statuses) {
    tracker_pb::Status status;
    status.set_state(static_cast<tracker_pb::State>(entry.State));
    for (const auto& [path, reported] : entry.FilesSet) {
      if (reported) status.add_file_list(path);
    }
    status.set_reported_files_count(entry.ReportedFilesCount);
    if (entry.BundleDescriptor) {
      *status.mutable_bundle_descriptor() =
          p2p::common::bundles::ConvertBundle(*entry.BundleDescriptor);
    }
    out.push_back(std::move(status));
  }
  return out;
}

p2p::common::access_wrapper::AccessWrapperPtr NewAccessWrapperForInternalCommunicationOnly(
    std::shared_ptr<access_client::tokens::SlimTokenService> slim) {
  return std::make_shared<InternalAccessWrapper>(std::move(slim));
}

pc::PlatformConfigServicePtr NewSimplePlatformConfigService() {
  return std::make_shared<SimplePlatformConfigService>();
}

ha::HaServicePtr NewNoJoinKeyHaService(ha::HaServicePtr wrapped) {
  return std::make_shared<NoJoinKeyHaService>(std::move(wrapped));
}

p2p::common::bridge::LeanTrackerServicePtr AsyncStartLeanTracker(
    const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
    p2p::common::LoggerBearerPtr bearer, p2p::common::access_wrapper::AccessWrapperPtr access,
    const AddServiceFunc& addService, CloseChannel closeChan,
    p2p::common::authentication::ClientPtr depotry, p2p::common::bridge::SystemTokenAttach attach,
    p2p::common::bridge::DownloadFunc download, ClientFactoryFunc clientFactoryFunc) {
  // 1
  auto logger = bearer->GetLogger("bootstrap");
  auto slim = access->GetPermissionLessTokenService();
  if (!slim) {
    logger->Panicfc(ctx, "Failed to start the lean tracker: %+v",
                    commons::Errorf("the access client has no permission-less token service"));
    return p2p::common::bridge::NewDefaultLeanTrackerService();
  }
  // 2: children's system and download tokens are checked offline.
  auto auth = p2p::common::authentication::NewPeerAuthService(
      config, *bearer, p2p::common::authentication::VerifierOf(slim), depotry);
  // 3
  auto internal = NewAccessWrapperForInternalCommunicationOnly(slim);
  // 4
  InitAppBundle bundle =
      InitApplicationNoJoin(ctx, config, *bearer, nullptr, std::move(auth), internal, nullptr,
                            nullptr, std::move(attach), std::move(download), std::move(depotry));
  // 5: reporting never started here; stopping it is harmless.
  Closers closeList;
  closeList.push_back(
      [selfPeer = bundle.selfPeerService](const commons::Context&) { selfPeer->StopReporting(); });
  // 6: the hosted tracker's secure-server services, without a piece provider.
  for (auto& service : SecureServerServices(nullptr, bundle)) {
    if (auto added = addService(std::move(service)); !added) {
      logger->Panicfc(ctx, "Failed to register the lean tracker's services: %+v", added.error());
    }
  }
  // 7
  logger->Infofc(ctx, "Lean tracker is up and running");
  // 8
  commons::SpawnDetached([ctx, closeChan = std::move(closeChan), logger, closeList] {
    ListenToCloseChannel(ctx, closeChan, *logger, closeList);
  });
  // 9
  auto clientFactory = clientFactoryFunc ? clientFactoryFunc(bundle.peerService)
                                         : p2p::common::protocols::PeerTrackerClientFactory(
                                               p2p::common::protocols::NewPeerTrackingResourceClient);
  // 10
  return std::make_shared<LeanTrackerServiceImpl>(std::move(bearer), std::move(bundle),
                                                  std::move(clientFactory));
}

}  // namespace p2p::tracker::application
