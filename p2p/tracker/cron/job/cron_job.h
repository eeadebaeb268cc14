// Leader-only cron jobs: a job exists only while this node leads the tracker cluster.
//
//   auto close = AddCronJob(ctx, logger, scheduler, factory, "CallHome", *haService);
//   ...
//   close();   // at shutdown: removes the entry and stops the job
//
// AddCronJob registers with the cluster service a leader reaction, which creates a job with the
// factory and adds it to the scheduler, and a follower reaction, which removes it and stops it
// (closeCronJob, also run by the close function and after a failed add). The job and its entry
// id are kept together under one lock, so the reactions and the close function may run in any
// order without removing an entry twice or leaving one behind.
//
// Thread safety: every function here may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/cron/cron.h"
#include "p2p/tracker/service/callhome/callhome.h"
#include "p2p/tracker/service/ha/ha_service.h"

namespace p2p::tracker::cron::job {

class CronJob {
 public:
  virtual ~CronJob() = default;
  virtual std::string GetExpression() = 0;
  virtual std::function<void()> GetFunction() = 0;
  virtual void Stop() = 0;
};
using CronJobPtr = std::shared_ptr<CronJob>;
using CronJobFactory = std::function<CronJobPtr()>;

// The call-home job over one call-home service: the configured expression, or "%d %d ? * *"
// with a minute 0-59 and an hour 0-3 drawn for this job.
CronJobPtr NewCallHomeCronJob(p2p::tracker::config::TrackerConfigPtr config,
                              p2p::tracker::service::callhome::ServicePtr service);

// The expression of a job: `configured` when not empty, else a daily one at a drawn minute of the
// hours 0 to 3.
std::string CallHomeExpression(const std::string& configured, std::mt19937_64& random);

// Returns the close function.
std::function<void()> AddCronJob(const commons::Context& ctx, commons::log::LoggerPtr logger,
                                 SchedulerPtr scheduler, CronJobFactory factory,
                                 std::string jobName,
                                 p2p::tracker::service::ha::HaService& haService);

}  // namespace p2p::tracker::cron::job
