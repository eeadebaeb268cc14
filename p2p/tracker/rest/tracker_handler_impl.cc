#include "p2p/tracker/rest/tracker_handler_impl.h"

#include <optional>
#include <utility>

#include "p2p/tracker/rest/router.h"

namespace p2p::tracker::rest {
namespace {

using p2p::common::handler::InternalContext;

class TrackerHandlerImpl final : public TrackerHandler,
                                 public std::enable_shared_from_this<TrackerHandlerImpl> {
 public:
  TrackerHandlerImpl(p2p::tracker::config::TrackerConfigPtr config, commons::log::LoggerPtr logger,
                     HaRestHandlerPtr haRestHandler,
                     p2p::tracker::service::ha::HaServicePtr haService)
      : trackerConfig_(std::move(config)),
        logger_(std::move(logger)),
        haRestHandler_(std::move(haRestHandler)),
        haService_(std::move(haService)) {}

  HaRestHandlerPtr GetHaRestHandler() const override { return haRestHandler_; }

  std::vector<Route> Routes() const override {
    auto self = shared_from_this();
    return {
        {"GET", "/tracker/join", false, [self](InternalContext& c) { self->GetJoinKey(c); }},
        {"POST", "/tracker/generate", true,
         [self](InternalContext& c) { self->generateJoinKey(c); }},
    };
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
          c, "Could not read the current join key. Trying to override with the generated join key. %s",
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
  p2p::tracker::service::ha::HaServicePtr haService_;
};

}  // namespace

TrackerHandlerPtr NewTrackerHandler(p2p::tracker::config::TrackerConfigPtr config,
                                    const p2p::common::LoggerBearer& bearer,
                                    p2p::tracker::service::ha::HaServicePtr haService) {
  auto haRestHandler =
      NewHaRestHandler(config->GetNodeId(), config->GetSelfAddress(), config->GetRouterUrl(),
                       haService, bearer.GetLogger("haRestHandler"));
  return std::make_shared<TrackerHandlerImpl>(std::move(config), bearer.GetLogger("trackerHandler"),
                                              std::move(haRestHandler), std::move(haService));
}

}  // namespace p2p::tracker::rest
