// What the tracker's wiring built, held for the life of the tracker; the components of later
// steps fill their fields as they come. Built once at start-up and only read afterwards.
#pragma once

#include <functional>
#include <memory>

#include "p2p/tracker/client/config/config_service.h"
#include "p2p/tracker/cron/job/cron_job.h"
#include "p2p/tracker/rest/tracker_handler.h"
#include "p2p/tracker/self_peer/self_peer_service.h"
#include "p2p/tracker/service/distribution/distribution_service.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "p2p/tracker/service/peer/peer_service.h"
#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

namespace grpc {
class Service;
}

namespace p2p::tracker::application {

struct InitAppBundle {
  // gRPC handlers; null until their component exists.
  std::shared_ptr<grpc::Service> peerHandler;
  std::shared_ptr<grpc::Service> joinHandler;
  std::shared_ptr<grpc::Service> proxyHandler;
  std::shared_ptr<grpc::Service> rootcertHandler;
  p2p::tracker::service::ha::HaServicePtr haService;
  p2p::tracker::client::config::ServicePtr peerConfigService;
  p2p::tracker::service::peer::PeerServicePtr peerService;
  p2p::tracker::rest::TrackerHandlerPtr trackerHandler;
  std::shared_ptr<grpc::Service> usageHandler;
  std::shared_ptr<grpc::Service> trackerPeerHandler;
  p2p::tracker::self_peer::SelfPeerServicePtr selfPeerService;
  // Empty without a call-home HTTP client (then no job is ever created).
  p2p::tracker::cron::job::CronJobFactory callHomeCronJobFactory;
  p2p::tracker::service::usage_recorder::ServicePtr usageService;
  p2p::tracker::service::distribution::ServicePtr distributionService;
};

}  // namespace p2p::tracker::application
