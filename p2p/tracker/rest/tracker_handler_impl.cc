#include "p2p/tracker/rest/tracker_handler_impl.h"

#include <optional>
#include <utility>

#include "p2p/tracker/rest/bundle_routes.h"
#include "p2p/tracker/rest/peers_config_routes.h"
#include "p2p/tracker/rest/peers_routes.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/rest/test_routes.h"
#include "p2p/tracker/rest/usage_routes.h"

namespace p2p::tracker::rest {
namespace {

using p2p::common::handler::InternalContext;

class TrackerHandlerImpl final : public TrackerHandler,
                                 public std::enable_shared_from_this<TrackerHandlerImpl> {
 public:
  TrackerHandlerImpl(p2p::tracker::config::TrackerConfigPtr config, commons::log::LoggerPtr logger,
                     HaRestHandlerPtr haRestHandler,
                     p2p::tracker::service::ha::HaServicePtr haService,
                     p2p::tracker::client::config::ServicePtr clientConfigService,
                     std::string uploadDir, p2p::tracker::service::peer::PeerServicePtr peerService,
                     p2p::tracker::service::distribution::ServicePtr distributionService,
                     p2p::common::access_wrapper::AccessWrapperPtr access,
                     p2p::tracker::service::usage_recorder::ServicePtr usageService,
                     p2p::tracker::service::inspect::NetworkInspectServicePtr testService)
      : trackerConfig_(std::move(config)),
        logger_(std::move(logger)),
        haRestHandler_(std::move(haRestHandler)),
        peerService_(std::move(peerService)),
        haService_(std::move(haService)),
        distributionService_(std::move(distributionService)),
        access_(std::move(access)),
        clientConfigService_(clientConfigService),
        testService_(std::move(testService)),
        usageService_(std::move(usageService)),
        peersConfig_(logger_, std::move(clientConfigService), std::move(uploadDir)) {}

  HaRestHandlerPtr GetHaRestHandler() const override { return haRestHandler_; }

  std::vector<Route> Routes() const override {
    auto self = shared_from_this();
    std::vector<Route> routes = {
        {"GET", "/tracker/peers/configuration", true,
         [self](InternalContext& c) { self->peersConfig_.GetPeersConfig(c); }},
        {"POST", "/tracker/peers/configuration", true,
         [self](InternalContext& c) { self->peersConfig_.PostPeersConfig(c); }},
        {"GET", "/tracker/peers/configuration/meta", true,
         [self](InternalContext& c) { self->peersConfig_.GetPeersConfigMeta(c); }},
        {"GET", "/tracker/join", false, [self](InternalContext& c) { self->GetJoinKey(c); }},
        {"POST", "/tracker/generate", true,
         [self](InternalContext& c) { self->generateJoinKey(c); }},
    };
    if (peerService_ && distributionService_) {
      routes.push_back(GetPeersRoute(trackerConfig_, peerService_, distributionService_));
      if (access_) {
        auto more = BundleRoutes(logger_, clientConfigService_, distributionService_, peerService_,
                                 access_);
        routes.insert(routes.end(), more.begin(), more.end());
      }
    }
    if (usageService_) routes.push_back(GetUsageRoute(logger_, usageService_));
    if (peerService_ && testService_) {
      routes.push_back(GetTestRoute(logger_, peerService_, testService_));
    }
    return routes;
  }

  void GetJoinKey(InternalContext& c) const {
    auto read = haService_->GetJoinKeyFromConfig(c);
    if (!read) {
      WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), read.error(), 500);
      return;
    }
    c.JSON(200, {{"join_key", read->record.Key}});
  }

  void generateJoinKey(InternalContext& c) const {
    std::optional<p2p::tracker::service::ha::ConfigEntity> entry;
    if (auto read = haService_->GetJoinKeyFromConfig(c); read) {
      entry = std::move(read->entry);
    } else {
      logger_->Debugfc(
          c,
          "Could not read the current join key. Trying to override with the generated join key. %s",
          read.error().message());
    }
    auto key = haService_->GenerateAndAttemptToSetJoinKey(c, std::move(entry));
    if (!key) {
      WriteErrorResponse(*logger_, c.Request(), c.ResponseWriter(), key.error(), 500);
      return;
    }
    c.JSON(200, {{"join_key", *key}});
  }

 private:
  p2p::tracker::config::TrackerConfigPtr trackerConfig_;
  commons::log::LoggerPtr logger_;
  HaRestHandlerPtr haRestHandler_;
  p2p::tracker::service::peer::PeerServicePtr peerService_;
  p2p::tracker::service::ha::HaServicePtr haService_;
  p2p::tracker::service::distribution::ServicePtr distributionService_;
  p2p::common::access_wrapper::AccessWrapperPtr access_;
  p2p::tracker::client::config::ServicePtr clientConfigService_;
  p2p::tracker::service::inspect::NetworkInspectServicePtr testService_;
  p2p::tracker::service::usage_recorder::ServicePtr usageService_;
  PeersConfigRoutes peersConfig_;
};

}  // namespace

TrackerHandlerPtr NewTrackerHandler(
    p2p::tracker::config::TrackerConfigPtr config, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::service::ha::HaServicePtr haService,
    p2p::tracker::client::config::ServicePtr clientConfigService, std::string uploadDir,
    p2p::tracker::service::peer::PeerServicePtr peerService,
    p2p::tracker::service::distribution::ServicePtr distributionService,
    p2p::common::access_wrapper::AccessWrapperPtr access,
    p2p::tracker::service::usage_recorder::ServicePtr usageService,
    p2p::tracker::service::inspect::NetworkInspectServicePtr testService) {
  auto haRestHandler = NewHaRestHandler(
      config->GetNodeId(), config->GetSelfAddress(), config->GetRouterUrl(), haService,
      bearer.GetLogger("haRestHandler"), NewHttpClient(config->GetHttpClientMaxConnections()));
  return std::make_shared<TrackerHandlerImpl>(
      std::move(config), bearer.GetLogger("trackerHandler"), std::move(haRestHandler),
      std::move(haService), std::move(clientConfigService), std::move(uploadDir),
      std::move(peerService), std::move(distributionService), std::move(access),
      std::move(usageService), std::move(testService));
}

}  // namespace p2p::tracker::rest
