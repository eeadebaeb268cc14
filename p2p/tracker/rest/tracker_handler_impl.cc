#include "p2p/tracker/rest/tracker_handler_impl.h"

#include <utility>

#include "p2p/tracker/rest/router.h"

namespace p2p::tracker::rest {
namespace {

using p2p::common::handler::InternalContext;

class TrackerHandlerImpl final : public TrackerHandler,
                                 public std::enable_shared_from_this<TrackerHandlerImpl> {
 public:
  TrackerHandlerImpl(p2p::tracker::config::TrackerConfigPtr config, commons::log::LoggerPtr logger,
                     p2p::tracker::service::ha::HaServicePtr haService)
      : trackerConfig_(std::move(config)),
        logger_(std::move(logger)),
        haService_(std::move(haService)) {}

  std::vector<Route> Routes() const override {
    auto self = shared_from_this();
    return {
        {"GET", "/tracker/join", false, [self](InternalContext& c) { self->GetJoinKey(c); }},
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

 private:
  p2p::tracker::config::TrackerConfigPtr trackerConfig_;
  commons::log::LoggerPtr logger_;
  p2p::tracker::service::ha::HaServicePtr haService_;
};

}  // namespace

TrackerHandlerPtr NewTrackerHandler(p2p::tracker::config::TrackerConfigPtr config,
                                    const p2p::common::LoggerBearer& bearer,
                                    p2p::tracker::service::ha::HaServicePtr haService) {
  return std::make_shared<TrackerHandlerImpl>(std::move(config), bearer.GetLogger("trackerHandler"),
                                              std::move(haService));
}

}  // namespace p2p::tracker::rest
