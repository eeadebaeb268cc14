#include "p2p/tracker/rest/bundle_routes.h"

#include <sstream>
#include <utility>

#include "commons/base/format.h"
#include "commons/io/reader.h"
#include "p2p/common/bundles/release_bundle_json.h"
#include "p2p/common/bundles/verify.h"
#include "p2p/tracker/rest/peers_routes.h"
#include "p2p/tracker/rest/router.h"

namespace p2p::tracker::rest {
namespace {

namespace bundles = p2p::common::bundles;
namespace tokens = access_client::tokens;
using p2p::common::handler::InternalContext;
using p2p::tracker::service::topology::PeerStatusDto;
using p2p::tracker::service::topology::StatusDto;

constexpr std::string_view kDepotryServiceType = "tvdep";
constexpr int64_t kAdminTokenExpirySecs = 3600;

// The first JSON value of the body, leniently: keys the record does not name are ignored.
commons::Result<bundles::ReleaseBundleMessage> readBundleMessage(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    nlohmann::json j;
    in >> j;
    return j.get<bundles::ReleaseBundleMessage>();
  } catch (const nlohmann::json::exception& e) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument, e.what()));
  }
}

nlohmann::ordered_json descriptorJson(const bundles::InternalBundleDescriptorPtr& d) {
  if (!d) return nullptr;
  nlohmann::ordered_json j;
  j["Id"] = d->Id;
  j["BundleName"] = d->BundleName;
  j["BundleVersion"] = d->BundleVersion;
  j["BundleFiles"] = d->BundleFiles;
  j["Groups"] = d->Groups;
  j["Token"] = d->Token;
  j["Action"] = static_cast<int32_t>(d->Action);
  return j;
}

nlohmann::ordered_json statusJson(const StatusDto& s) {
  nlohmann::ordered_json j;
  j["State"] = static_cast<int32_t>(s.State);
  j["FilesSet"] = nlohmann::ordered_json::object();
  for (const auto& [path, reported] : s.FilesSet) j["FilesSet"][path] = reported;
  j["ReportedFilesCount"] = s.ReportedFilesCount;
  j["BundleDescriptor"] = descriptorJson(s.BundleDescriptor);
  return j;
}

class BundleHandlers {
 public:
  BundleHandlers(commons::log::LoggerPtr logger,
                 p2p::tracker::client::config::ServicePtr clientConfigService,
                 p2p::tracker::service::distribution::ServicePtr distribution,
                 p2p::tracker::service::peer::PeerServicePtr peerService,
                 p2p::common::access_wrapper::AccessWrapperPtr access)
      : logger_(std::move(logger)),
        clientConfigService_(std::move(clientConfigService)),
        distribution_(std::move(distribution)),
        peerService_(std::move(peerService)),
        access_(std::move(access)) {}

  void Bundle(InternalContext& c) const {
    auto extracted = extract(c);
    if (!extracted) return;
    auto token = adminToken(c);
    if (!token) return fail(c, token.error(), 500);
    auto descriptor = distribution_->ToInternalBundleDescriptor(
        c, commons::Sprintf("Bearer %s", token->TokenValue), extracted->model, extracted->message);
    if (!descriptor) return fail(c, descriptor.error(), 500);
    if (auto added = distribution_->AddBundle(c, *descriptor); !added) {
      return fail(c, added.error(), 400);
    }
  }

  void DeleteBundle(InternalContext& c) const {
    auto extracted = extract(c);
    if (!extracted) return;
    const auto& model = extracted->model;
    auto descriptor = bundles::NewInternalBundleDescriptor(
        model.Name, model.Version, model.Artifacts, extracted->message.Groups,
        extracted->message.Token, bundles::Action::Delete);
    if (auto deleted = distribution_->DeleteBundle(c, descriptor); !deleted) {
      return fail(c, deleted.error(), 500);
    }
  }

  void DistributionStatus(InternalContext& c) const {
    WriteOrderedJson(c, 200, DistributionStatusJson(distribution_->GetStatus()));
  }

  void Groups(InternalContext& c) const {
    auto tree = distribution_->GetTopology(c, peerService_->GetPeerSnapshots(c, false));
    WriteOrderedJson(c, 200, *tree);
  }

  void GroupsRB(InternalContext& c) const {
    auto tree = distribution_->GetTopologyReleaseBundleStatusById(
        c, peerService_->GetPeerSnapshots(c, false), c.Param("release_bundle_name"),
        c.Param("release_bundle_version"));
    WriteOrderedJson(c, 200, *tree);
  }

  void BundlesOfGroup(InternalContext& c) const {
    bundles::Bundles body{distribution_->GetBundlesStatisticsPerGroup(
        c, c.Param("group_id"), peerService_->GetPeerSnapshots(c, false))};
    WriteOrderedJson(c, 200, body);
  }

 private:
  void fail(InternalContext& c, const commons::Error& err, int status) const {
    WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), err, status);
  }

  // The configuration's keys, then extractReleaseBundleModel; answers the failure itself.
  std::optional<ExtractedBundle> extract(InternalContext& c) const {
    auto config = clientConfigService_->GetConfig();
    if (!config) {
      fail(c, config.error(), 500);
      return std::nullopt;
    }
    auto body = commons::io::ReadAll(c.Request().Body(), {.limit = kMaxBundleBodyBytes});
    if (!body) {
      fail(c, body.error(), 400);
      return std::nullopt;
    }
    auto extracted = ExtractReleaseBundleModel(*body, (*config)->GetReleaseBundleKeys());
    if (auto* failure = std::get_if<ExtractFailure>(&extracted)) {
      fail(c, failure->error, failure->status);
      return std::nullopt;
    }
    return std::get<ExtractedBundle>(std::move(extracted));
  }

  // An administrator token for any Depotry.
  commons::Result<tokens::TokenResponse> adminToken(const commons::Context& ctx) const {
    auto service = access_ ? access_->GetTokenService() : nullptr;
    if (!service) return commons::Unexpected(commons::Errorf("no token service"));
    tokens::TokenRequest request;
    request.GrantType = "client_credentials";
    request.Scope = access_client::models::TokenValues{{"api:*", "applied-permissions/admin"}};
    request.Audience =
        access_client::models::TokenValues{{commons::Sprintf("%s@*", kDepotryServiceType)}};
    request.ExpiresIn = kAdminTokenExpirySecs;
    request.Refreshable = false;
    return service->CreateToken(ctx, request);
  }

  commons::log::LoggerPtr logger_;
  p2p::tracker::client::config::ServicePtr clientConfigService_;
  p2p::tracker::service::distribution::ServicePtr distribution_;
  p2p::tracker::service::peer::PeerServicePtr peerService_;
  p2p::common::access_wrapper::AccessWrapperPtr access_;
};

}  // namespace

std::variant<ExtractedBundle, ExtractFailure> ExtractReleaseBundleModel(
    std::string_view body, const bundles::KidToKeyMap& keys) {
  auto message = readBundleMessage(body);
  if (!message) return ExtractFailure{400, message.error()};
  auto decoded = bundles::GetKidToKeyMapDecoded(keys);
  if (!decoded) return ExtractFailure{500, decoded.error()};
  auto model = bundles::VerifyJwtToken(*decoded, message->Token);
  if (!model) return ExtractFailure{403, model.error()};
  return ExtractedBundle{std::move(*message), std::move(*model)};
}

nlohmann::ordered_json DistributionStatusJson(const std::vector<PeerStatusDto>& peers) {
  if (peers.empty()) return nullptr;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& peer : peers) {
    nlohmann::ordered_json statuses = nlohmann::ordered_json::array();
    for (const auto& s : peer.Statuses) statuses.push_back(statusJson(s));
    nlohmann::ordered_json j;
    j["PeerUrl"] = peer.PeerUrl;
    j["Statuses"] = std::move(statuses);
    list.push_back(std::move(j));
  }
  return list;
}

std::vector<Route> BundleRoutes(commons::log::LoggerPtr logger,
                                p2p::tracker::client::config::ServicePtr clientConfigService,
                                p2p::tracker::service::distribution::ServicePtr distribution,
                                p2p::tracker::service::peer::PeerServicePtr peerService,
                                p2p::common::access_wrapper::AccessWrapperPtr access) {
  auto h = std::make_shared<const BundleHandlers>(std::move(logger), std::move(clientConfigService),
                                                  std::move(distribution), std::move(peerService),
                                                  std::move(access));
  return {
      {"POST", "/tracker/bundle", true, [h](InternalContext& c) { h->Bundle(c); }},
      {"POST", "/tracker/bundle/delete", true, [h](InternalContext& c) { h->DeleteBundle(c); }},
      {"POST", "/tracker/distributionStatus", true,
       [h](InternalContext& c) { h->DistributionStatus(c); }},
      {"GET", "/tracker/groups", true, [h](InternalContext& c) { h->Groups(c); }},
      {"GET", "/tracker/bundles/versions/:release_bundle_name/:release_bundle_version", true,
       [h](InternalContext& c) { h->GroupsRB(c); }},
      {"GET", "/tracker/bundles/groups/:group_id", true,
       [h](InternalContext& c) { h->BundlesOfGroup(c); }},
  };
}

}  // namespace p2p::tracker::rest
