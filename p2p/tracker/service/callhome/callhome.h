// The leader's usage report to Depotry ("call home"): peer counts sampled while this node leads,
// the peers' finished files by package type and the usage recorder's traffic totals, posted as
// {"productId":"p2p","features":[peers, files, usage]} to GetCallHomeUrl.
//
//   auto service = NewCallHomeService(ctx, config, bearer, peerService, client, access, usage);
//   service->Start();      // a sample of the available peers every collection period
//   service->CallHome();   // on the cron scheduler's task; every failure is logged and dropped
//   service->Stop();       // ends the sampling
//
// A request carries a bearer token created for Depotry ("tvdep@*", 120 s, not refreshable) and
// ends after 60 s at the latest, so a silent Depotry or router cannot hold the scheduler's task.
// Nothing is retried: the next report comes at the next scheduled time.
//
// Thread safety: every operation may be called from any task; the samples sit under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/log/logger.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/peer/peer_service.h"
#include "p2p/tracker/service/usage_recorder/usage_recorder.h"

namespace p2p::tracker::service::callhome {

using HttpClientPtr = std::shared_ptr<p2p::common::authentication::HttpClient>;

// The longest a call-home request may take, reply included.
inline constexpr commons::Duration kCallHomeTimeout = std::chrono::seconds(60);
// The exchanges in flight to one host at once.
inline constexpr int kCallHomeMaxPerHost = 100;

struct AvailablePeersStats {
  int64_t max = 0;
  double avg = 0;
  int64_t min = 0;
  int64_t p90 = 0;
};

// Over the samples sorted from the largest to the smallest: the first, the mean, the last, and
// the one at index floor(0.9 n) of that order (a low value: the order is descending). All 0
// without samples.
AvailablePeersStats CalculateStatsForCollectedMetrics(std::vector<int64_t> samples);

// The "files" attributes of the snapshots: "total_files_count", "total_files_bytes", then the two
// keys of each known package type ("docker_files_count", ...), all present even when 0. Only
// finished files count; a package type other than "Docker" and "Generic" is logged at error and
// adds no keys.
nlohmann::ordered_json CalculateFilesMetrics(
    const std::vector<p2p::common::model::peer_tracking::PeerSnapshot>& snapshots,
    commons::log::Logger& logger, const commons::Context& ctx);

class Service {
 public:
  virtual ~Service() = default;
  // Builds and sends one report.
  virtual void CallHome() = 0;
  // Starts the sampling task (once); its first sample comes one collection period later.
  virtual void Start() = 0;
  // Ends the sampling task; idempotent.
  virtual void Stop() = 0;
  // The report's body, taking (and clearing) the samples.
  virtual nlohmann::ordered_json GetCallHomeMessage() = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Loggers "callhome" and "metrics".
ServicePtr NewCallHomeService(const commons::Context& ctx,
                              p2p::tracker::config::TrackerConfigPtr config,
                              const p2p::common::LoggerBearer& bearer,
                              p2p::tracker::service::peer::PeerServicePtr peerService,
                              HttpClientPtr client,
                              p2p::common::access_wrapper::AccessWrapperPtr accessClient,
                              p2p::tracker::service::usage_recorder::ServicePtr usageRecorder);

// The call-home HTTP client: exchanges over platform::curl (one connection each, no proxy from
// the environment), at most kCallHomeMaxPerHost in flight per host; a request beyond that waits
// for a slot within its own deadline.
HttpClientPtr NewCallHomeHttpClient();

}  // namespace p2p::tracker::service::callhome
