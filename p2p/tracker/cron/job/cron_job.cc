#include "p2p/tracker/cron/job/cron_job.h"

#include <mutex>
#include <utility>

#include "commons/base/format.h"

namespace p2p::tracker::cron::job {
namespace {

class CallHomeCronJob final : public CronJob {
 public:
  CallHomeCronJob(p2p::tracker::config::TrackerConfigPtr config,
                  p2p::tracker::service::callhome::ServicePtr service)
      : config_(std::move(config)), service_(std::move(service)) {}

  std::string GetExpression() override {
    std::mt19937_64 random{std::random_device{}()};
    return CallHomeExpression(config_->GetCallHomeCronExpression(), random);
  }
  std::function<void()> GetFunction() override {
    return [service = service_] { service->CallHome(); };
  }
  void Stop() override { service_->Stop(); }

 private:
  const p2p::tracker::config::TrackerConfigPtr config_;
  const p2p::tracker::service::callhome::ServicePtr service_;
};

class CronJobHolder {
 public:
  CronJobHolder(commons::Context ctx, commons::log::LoggerPtr logger, SchedulerPtr scheduler,
                CronJobFactory factory, std::string jobName)
      : ctx_(std::move(ctx)),
        logger_(std::move(logger)),
        scheduler_(std::move(scheduler)),
        factory_(std::move(factory)),
        jobName_(std::move(jobName)) {}

  // onFunc
  void OnLeader() {
    if (!factory_) return;
    CronJobPtr job = factory_();
    if (!job) return;
    const std::string expression = job->GetExpression();
    std::lock_guard lock(jobIdLock_);
    // A second leadership without a follower switch between must not leave two jobs.
    if (cronJob_ || jobId_ != 0) closeLocked(jobName_);
    cronJob_ = job;
    auto id = scheduler_->AddFunc(expression, job->GetFunction());
    if (!id) {
      logger_->Errorfc(ctx_, "Failed to add cron job for %s with error: %v", jobName_, id.error());
      closeLocked("");
      return;
    }
    jobId_ = *id;
    logger_->Infofc(ctx_, "Added cron job %v with cron expression %v and cron job id %d", jobName_,
                    expression, jobId_);
  }

  void closeCronJob(const std::string& name) {
    std::lock_guard lock(jobIdLock_);
    closeLocked(name);
  }

 private:
  void closeLocked(const std::string& name) {
    CronJobPtr job = std::exchange(cronJob_, nullptr);
    const EntryId id = std::exchange(jobId_, 0);
    logger_->Infofc(ctx_, "Removing cron job %v with id %d", name, id);
    if (id != 0) scheduler_->Remove(id);
    if (job) job->Stop();
  }

  const commons::Context ctx_;
  const commons::log::LoggerPtr logger_;
  const SchedulerPtr scheduler_;
  const CronJobFactory factory_;
  const std::string jobName_;
  std::mutex jobIdLock_;
  EntryId jobId_ = 0;   // guarded by jobIdLock_; 0: none
  CronJobPtr cronJob_;  // guarded by jobIdLock_
};

}  // namespace

CronJobPtr NewCallHomeCronJob(p2p::tracker::config::TrackerConfigPtr config,
                              p2p::tracker::service::callhome::ServicePtr service) {
  return std::make_shared<CallHomeCronJob>(std::move(config), std::move(service));
}

std::string CallHomeExpression(const std::string& configured, std::mt19937_64& random) {
  if (!configured.empty()) return configured;
  std::uniform_int_distribution<int> minute(0, 59);
  std::uniform_int_distribution<int> hour(0, 3);
  const int m = minute(random);
  const int h = hour(random);
  return commons::Sprintf("%d %d ? * *", m, h);
}

std::function<void()> AddCronJob(const commons::Context& ctx, commons::log::LoggerPtr logger,
                                 SchedulerPtr scheduler, CronJobFactory factory,
                                 std::string jobName,
                                 p2p::tracker::service::ha::HaService& haService) {
  auto holder = std::make_shared<CronJobHolder>(ctx, std::move(logger), std::move(scheduler),
                                                std::move(factory), jobName);
  std::weak_ptr<CronJobHolder> weak = holder;
  haService.RegisterLeaderHandler(ctx, [weak](const commons::Context&) {
    if (auto h = weak.lock()) h->OnLeader();
  });
  haService.RegisterProxyHandler(
      ctx, [weak, jobName](const commons::Context&, std::shared_ptr<grpc::Channel>) {
        if (auto h = weak.lock()) h->closeCronJob(jobName);
      });
  return [holder, jobName] { holder->closeCronJob(jobName); };
}

}  // namespace p2p::tracker::cron::job
