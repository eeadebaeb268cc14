#include <utility>

#include "commons/base/format.h"
#include "p2p/common/errors/error_response.h"
#include "p2p/tracker/rest/ha_rest_handler.h"

namespace p2p::tracker::rest {
namespace {

using p2p::common::handler::InternalContext;
using p2p::tracker::service::ha::LeaderDetails;

class HaRestHandlerImpl final : public HaRestHandler {
 public:
  HaRestHandlerImpl(std::string nodeId, std::string selfAddress, std::string routerUrl,
                    p2p::tracker::service::ha::HaServicePtr haService,
                    commons::log::LoggerPtr logger)
      : nodeId_(std::move(nodeId)),
        selfAddress_(std::move(selfAddress)),
        routerUrl_(std::move(routerUrl)),
        haService_(std::move(haService)),
        logger_(std::move(logger)) {}

  void Handle(InternalContext& c, const LeaderFunc& body) const override {
    auto leader = haService_->GetLeaderFromConfig(c);
    if (!leader) {
      logger_->Errorfc(c, "Failed to retrieve leader with error: %v", leader.error());
      WriteServerError(c, c.ResponseWriter(), *logger_, "after attempting to retrieve leader");
      return;
    }
    if (leader->record.NodeId == nodeId_) {
      handleAsLeader(c, body);
      return;
    }
    handleAsFollower(c, leader->record);
  }

 private:
  void handleAsLeader(InternalContext& c, const LeaderFunc& body) const {
    logger_->Debugfc(c, "Self %s is leader -> handling", selfAddress_);
    body(c);
  }

  void handleAsFollower(InternalContext& c, const LeaderDetails& leader) const {
    logger_->Debugfc(c, "Self %s is NOT leader -> forwarding to leader %v", selfAddress_, leader);
    // Until requests can be sent through the router, a follower answers as for one that could
    // not be sent; the leader is not reported for it.
    logger_->Errorfc(c, "Failed to forward request to leader %v with error: %v", leader,
                     commons::Errorf("forwarding to the leader through %s is not available",
                                     routerUrl_));
    WriteServerError(c, c.ResponseWriter(), *logger_,
                     "after attempting to forward request to leader as follower");
  }

  const std::string nodeId_;
  const std::string selfAddress_;
  const std::string routerUrl_;
  const p2p::tracker::service::ha::HaServicePtr haService_;
  const commons::log::LoggerPtr logger_;
};

}  // namespace

HaRestHandlerPtr NewHaRestHandler(std::string nodeId, std::string selfAddress,
                                  std::string routerUrl,
                                  p2p::tracker::service::ha::HaServicePtr haService,
                                  commons::log::LoggerPtr logger) {
  return std::make_shared<HaRestHandlerImpl>(std::move(nodeId), std::move(selfAddress),
                                             std::move(routerUrl), std::move(haService),
                                             std::move(logger));
}

void WriteServerError(const commons::Context& ctx, platform::http::ResponseWriter& w,
                      commons::log::Logger& logger, std::string_view words) {
  w.Headers().Set("Content-Type", "application/json");
  w.SetStatus(500);
  if (auto written = w.Write(p2p::common::errors::GetInternalServerErrorResponseBytes());
      !written) {
    logger.Errorfc(ctx, "Failed to write response %s: %v", words, written.error());
  }
}

}  // namespace p2p::tracker::rest
