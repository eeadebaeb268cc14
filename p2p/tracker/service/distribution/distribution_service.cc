#include "p2p/tracker/service/distribution/distribution_service.h"

#include <algorithm>
#include <utility>

#include "commons/base/format.h"
#include "p2p/common/bundles/release_bundle_convert.h"
#include "p2p/common/bundles/release_bundle_map.h"
#include "p2p/tracker/service/peer/concurrent_map.h"

namespace p2p::tracker::service::distribution {
namespace {

using bundles::Action;
using bundles::InternalBundleDescriptorPtr;
using bundles::State;
using p2p::tracker::service::peer::tracker_pb::PeerDistributionStatus;
using topology::StatusSet;
using topology::StatusSetPtr;
using Recorder = p2p::tracker::service::peer::ConcurrentMap<StatusSetPtr>;

bool hasGroup(const std::vector<std::string>& groups, const std::string& group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// findRelevantBundles: meant for the group itself, or else for the group of one of `others`.
std::vector<InternalBundleDescriptorPtr> findRelevantBundles(
    const std::vector<InternalBundleDescriptorPtr>& all, const std::string& group,
    const std::vector<PeerSnapshot>& others) {
  std::vector<InternalBundleDescriptorPtr> relevant;
  for (const auto& b : all) {
    if (!b) continue;
    bool wanted = hasGroup(b->Groups, group);
    for (size_t i = 0; !wanted && i < others.size(); ++i)
      wanted = hasGroup(b->Groups, others[i].Group);
    if (wanted) relevant.push_back(b);
  }
  return relevant;
}

// checkAllPeersHaveSameStateForBundle
commons::Status checkAllPeersHaveSameStateForBundle(const Recorder& recorder,
                                                    const std::string& bundleId, State expected) {
  commons::Status result;
  recorder.Range([&](const std::string& peerUrl, const StatusSetPtr& set) {
    auto [state, found] = set->GetStateIfExists(bundleId);
    if (!found || state == expected) return true;
    result = commons::Unexpected(commons::Errorf(
        "previous ongoing %v bundle opration for RB %s has not finished yet on peer %v",
        static_cast<int>(state), bundleId, peerUrl));
    return false;
  });
  return result;
}

class DistributionServiceImpl final : public Service {
 public:
  DistributionServiceImpl(p2p::tracker::config::TrackerConfigPtr config,
                          const p2p::common::LoggerBearer& bearer, topology::ServicePtr topology,
                          p2p::common::authentication::PeerAuthServicePtr auth)
      : distributionRecorder_(std::make_shared<Recorder>()),
        releaseBundleMap_(bundles::NewReleaseBundleMap(
            [recorder = distributionRecorder_](const std::string& id, State state) {
              return checkAllPeersHaveSameStateForBundle(*recorder, id, state);
            })),
        groupName_(config->GetSelfGroup()),
        topologyService_(std::move(topology)),
        logger_(bearer.GetLogger("topology-service")),
        authService_(std::move(auth)) {}

  commons::Status AddBundle(const commons::Context& ctx,
                            InternalBundleDescriptorPtr descriptor) override {
    auto stored = releaseBundleMap_->AttemptToStoreBundleToAdd(descriptor);
    if (!stored) return commons::Unexpected(stored.error());
    if (*stored) {
      logger_->Infofc(ctx, "Starting to add bundle %s from %s", descriptor->Id, groupName_);
      updatePeersStatusesWithNewBundle(descriptor);
    }
    return {};
  }

  commons::Status DeleteBundle(const commons::Context& ctx,
                               InternalBundleDescriptorPtr descriptor) override {
    auto stored = releaseBundleMap_->AttemptToStoreBundleToDelete(descriptor);
    if (!stored) return commons::Unexpected(stored.error());
    if (*stored) {
      logger_->Infofc(ctx, "Starting to delete bundle %s from %s", descriptor->Id, groupName_);
      updatePeersStatusesWithNewBundle(descriptor);
    } else {
      logger_->Tracefc(ctx, "Bundle deletion was already called for %s", descriptor->Id);
    }
    return {};
  }

  State GetBundleStatePerPeer(std::string_view peerUrl, std::string_view bundleId) override {
    auto set = distributionRecorder_->Load(std::string(peerUrl));
    if (!set) return State::Unknown;
    auto [state, found] = (*set)->GetStateIfExists(std::string(bundleId));
    return found ? state : State::Unknown;
  }

  std::vector<bundles::DistributionStatus> GetBundlesStatisticsPerGroup(
      const commons::Context&, const std::string& groupId,
      const std::vector<PeerSnapshot>& snapshots) override {
    auto relevant =
        findRelevantBundles(releaseBundleMap_->GetBundlesSnapshot(), groupId, snapshots);
    std::vector<bundles::DistributionStatus> out;
    for (const auto& b : relevant) {
      bundles::DistributionStatus status{.BundleName = b->BundleName,
                                         .BundleVersion = b->BundleVersion};
      for (const auto& s : snapshots) {
        if (s.Group != groupId) continue;  // findRelevantPeers
        topology::CountState(status, GetBundleStatePerPeer(s.Url, b->Id));
      }
      out.push_back(std::move(status));
    }
    return out;
  }

  std::vector<InternalBundleDescriptorPtr> GetOngoingReleaseBundles(std::string_view peerUrl,
                                                                    std::string_view) override {
    auto set = distributionRecorder_->Load(std::string(peerUrl));
    if (!set) return {};
    return (*set)->GetOngoingBundleDescriptors();
  }

  std::vector<PeerStatusDto> GetStatus() override {
    std::vector<PeerStatusDto> out;
    distributionRecorder_->Range([&](const std::string& peerUrl, const StatusSetPtr& set) {
      out.push_back(PeerStatusDto{peerUrl, set->GetStatusDto()});
      return true;
    });
    return out;
  }

  topology::GroupNodePtr GetTopology(const commons::Context&,
                                     const std::vector<PeerSnapshot>& snapshots) override {
    return topology::ConvertMapNodeToGroupNode(*topologyService_->BuildTree(groupName_, snapshots));
  }

  topology::GroupRBPtr GetTopologyReleaseBundleStatusById(
      const commons::Context&, const std::vector<PeerSnapshot>& snapshots,
      const std::string& bundleName, const std::string& bundleVersion) override {
    auto tree = topologyService_->BuildTreeWithRb(
        groupName_, snapshots, bundleName, bundleVersion,
        [this](const std::string& peerUrl, const std::string& id) {
          return GetBundleStatePerPeer(peerUrl, id);
        });
    return topology::ConvertMapNodeToGroupRB(*tree);
  }

  commons::Result<InternalBundleDescriptorPtr> ToInternalBundleDescriptor(
      const commons::Context& ctx, std::string_view authorization,
      bundles::ReleaseBundleModel& model, const bundles::ReleaseBundleMessage& message) override {
    for (auto& artifact : model.Artifacts) {
      auto token = authService_->GenerateTokenForFilePath(ctx, artifact.RepoPath, authorization);
      if (!token) return commons::Unexpected(token.error());
      artifact.DownloadToken = token->token;
    }
    return bundles::NewInternalBundleDescriptor(model.Name, model.Version, model.Artifacts,
                                                message.Groups, message.Token, Action::Add);
  }

  commons::Status UpdateBundle(const commons::Context& ctx,
                               InternalBundleDescriptorPtr descriptor) override {
    logger_->Infofc(ctx, "Starting to operate %v RB %v", bundles::String(descriptor->Action),
                    descriptor->Id);
    switch (descriptor->Action) {
      case Action::Add:
        return AddBundle(ctx, std::move(descriptor));
      case Action::Delete:
        return DeleteBundle(ctx, std::move(descriptor));
    }
    return commons::Unexpected(commons::Errorf("bundle %s has unexpected action: %d",
                                               descriptor->Id,
                                               static_cast<int>(descriptor->Action)));
  }

  void UpdateBundles(std::string_view peerUrl, std::string_view group,
                     const std::vector<PeerSnapshot>& children) override {
    auto all = releaseBundleMap_->GetBundlesSnapshot();
    if (all.empty()) return;
    auto relevant = findRelevantBundles(all, std::string(group), children);
    // updateNewPeerBundles
    StatusSetPtr set = statusSetOf(peerUrl);
    for (const auto& b : relevant) set->Add(topology::NewStatus(State::Pending, b));
  }

  void UpdateChildrenData(
      const commons::Context&,
      const google::protobuf::RepeatedPtrField<PeerDistributionStatus>& statuses) override {
    for (const auto& peer : statuses) {
      StatusSetPtr set = statusSetOf(peer.peer_url());
      for (const auto& status : peer.statuses()) {
        auto descriptor = bundles::ConvertBundleToInternal(bundles::BundleOf(status));
        if (!descriptor) continue;
        std::vector<std::string> paths(status.file_list().begin(), status.file_list().end());
        set->Add(topology::NewStatusWithData(bundles::StateFromWire(status.state()),
                                             std::move(descriptor), paths,
                                             static_cast<int>(status.reported_files_count())));
      }
    }
  }

  commons::Status UpdateFileAdded(const commons::Context& ctx, std::string_view peerUrl,
                                  std::string_view path) override {
    auto set = distributionRecorder_->Load(std::string(peerUrl));
    if (!set) return noRecorder(peerUrl);
    (*set)->UpdateFileAdded(ctx, path);
    return {};
  }

  commons::Status UpdateFileDeleted(const commons::Context& ctx, std::string_view peerUrl,
                                    std::string_view path) override {
    auto set = distributionRecorder_->Load(std::string(peerUrl));
    if (!set) return noRecorder(peerUrl);
    logger_->Debugfc(ctx, "Updating file %v on %v for peer %v", path, groupName_, peerUrl);
    (*set)->UpdateFileDeleted(ctx, path);
    return {};
  }

 private:
  static commons::Status noRecorder(std::string_view peerUrl) {
    return commons::Unexpected(
        commons::Errorf("failed to find distribution recorder for %s", peerUrl));
  }

  StatusSetPtr statusSetOf(std::string_view peerUrl) {
    std::string key(peerUrl);
    if (auto set = distributionRecorder_->Load(key)) return *set;
    return distributionRecorder_->LoadOrStore(key, std::make_shared<StatusSet>(logger_, key));
  }

  void updatePeersStatusesWithNewBundle(const InternalBundleDescriptorPtr& descriptor) {
    distributionRecorder_->Range([&](const std::string&, const StatusSetPtr& set) {
      set->UpdateDescriptor(descriptor);
      return true;
    });
  }

  std::shared_ptr<Recorder> distributionRecorder_;
  std::unique_ptr<bundles::ReleaseBundleMap> releaseBundleMap_;
  std::string groupName_;
  topology::ServicePtr topologyService_;
  commons::log::LoggerPtr logger_;
  p2p::common::authentication::PeerAuthServicePtr authService_;
};

}  // namespace

ServicePtr NewService(p2p::tracker::config::TrackerConfigPtr config,
                      const p2p::common::LoggerBearer& bearer, topology::ServicePtr topology,
                      p2p::common::authentication::PeerAuthServicePtr auth) {
  return std::make_shared<DistributionServiceImpl>(std::move(config), bearer, std::move(topology),
                                                   std::move(auth));
}

}  // namespace p2p::tracker::service::distribution
