#include <atomic>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_call.h"
#include "commons/base/channel.h"
#include "commons/log/logger.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/traffic_watcher/traffic_watcher.h"
#include "p2p/common/rpc/status.h"

namespace p2p::client::traffic_watcher {

namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;

constexpr size_t kTrafficChannelSize = 100;

class TrafficWatcherImpl final : public TrafficWatcher {
 public:
  TrafficWatcherImpl(commons::log::LoggerPtr logger, std::shared_ptr<key::Service> keyService,
                     config::ServicePtr configService, std::shared_ptr<UsageClient> usageClient)
      : logger_(std::move(logger)),
        configService_(std::move(configService)),
        keyService_(std::move(keyService)),
        usageClient_(std::move(usageClient)) {
    auto [life, cancel] = commons::WithCancel(commons::Context::Background());
    life_ = life;
    endLife_ = cancel;
  }

  ~TrafficWatcherImpl() override {
    endLife_();
    {
      std::lock_guard lock(mu_);
      if (canceler_) canceler_();
    }
    if (reporter_.joinable()) reporter_.join();
  }

  void Close(const commons::Context&) override {
    // Reports that cannot be queued from now on are dropped: nobody empties the queue any more.
    endLife_();
    std::lock_guard lock(mu_);
    if (canceler_) canceler_();
  }

  void ReportPieceProcessedTraffic(const commons::Context& ctx, ReportPieceState& state,
                                   const std::string& path, const std::string& clientAddress,
                                   int64_t totalSize, int64_t bytes) override {
    if (!state.splitter) state.splitter.emplace(totalSize);
    auto due = state.splitter->Add(bytes);
    if (!due) return;
    tracker_pb::ReportUsageRequest report;
    report.set_path(path);
    report.set_downloaded_size(due->DownloadedSize);
    report.set_additional_size(due->AdditionalSize);
    report.set_client_address(clientAddress);
    report.set_peer_address(configService_->GetConfig()->GetSelfGrpcAddress());
    report.set_download_id(common::ExtractTraceId(ctx));
    report.set_status(due->Status);
    report.set_action(due->Action);
    // Waits while the queue is full, until the reporter takes one, the requester goes or the
    // watcher is closed.
    auto [wait, cancelWait] = commons::WithCancel(life_);
    auto requesterGone = ctx.OnDone(cancelWait);
    (void)trafficChannel_.Send(wait, std::move(report));
    cancelWait();
  }

  void StartTrafficReporterDaemon(const commons::Context& ctx) override {
    std::lock_guard lock(mu_);
    if (reporter_.joinable()) return;  // one reporter per watcher
    auto [child, cancel] = commons::WithCancel(ctx);
    canceler_ = cancel;
    reporter_ = std::thread([this, child = child] { RunReporter(child); });
  }

 private:
  void RunReporter(const commons::Context& ctx) {
    for (;;) {
      // Reports still queued when the reporter is stopped are not sent.
      auto report = ctx.Done() ? commons::Result<tracker_pb::ReportUsageRequest>(
                                     commons::Unexpected(*ctx.Err()))
                               : trafficChannel_.Recv(ctx);
      if (!report) {
        logger_->Debugfc(ctx, "Stopping traffic reporter daemon %+v", report.error());
        return;
      }
      auto [bounded, release] =
          commons::WithTimeout(ctx, configService_->GetConfig()->GetMaximumCallTimeout());
      commons::Context callCtx = keyService_->AttachTokenToContext(bounded);
      tracker_pb::ReportUsageResponse reply;
      auto sent = common::rpc::FromGrpcStatus(access_client::rpc::CallWithContext(
          callCtx, [&](grpc::ClientContext& call) {
            return usageClient_->ReportUsage(&call, *report, &reply);
          }));
      release();
      if (!sent) logger_->Errorfc(ctx, "Traffic report failure %+v", sent.error());
    }
  }

  const commons::log::LoggerPtr logger_;
  const config::ServicePtr configService_;
  const std::shared_ptr<key::Service> keyService_;
  const std::shared_ptr<UsageClient> usageClient_;
  commons::Channel<tracker_pb::ReportUsageRequest> trafficChannel_{kTrafficChannelSize};
  commons::Context life_ = commons::Context::Background();
  commons::CancelFunc endLife_;

  std::mutex mu_;
  commons::CancelFunc canceler_;
  std::thread reporter_;
};

}  // namespace

TrafficWatcherPtr NewTrafficWatcher(const commons::Context&, const common::LoggerBearer& bearer,
                                    std::shared_ptr<key::Service> keyService,
                                    config::ServicePtr configService,
                                    std::shared_ptr<UsageClient> usageClient) {
  return std::make_shared<TrafficWatcherImpl>(bearer.GetLogger("traffic-watcher"),
                                              std::move(keyService), std::move(configService),
                                              std::move(usageClient));
}

}  // namespace p2p::client::traffic_watcher
