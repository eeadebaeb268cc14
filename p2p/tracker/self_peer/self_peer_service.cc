#include "p2p/tracker/self_peer/self_peer_service.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "access/client/rpc/grpc_call.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/task_group.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/rpc/connection.h"
#include "p2p/common/rpc/status.h"

namespace p2p::tracker::self_peer {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;

class SelfPeerServiceImpl final : public SelfPeerService,
                                  public std::enable_shared_from_this<SelfPeerServiceImpl> {
 public:
  SelfPeerServiceImpl(const commons::Context& ctx, commons::log::LoggerPtr logger,
                      p2p::tracker::config::TrackerConfigPtr config,
                      p2p::tracker::service::ha::HaServicePtr haService,
                      p2p::tracker::service::JoinServicePtr joinService,
                      TrackerPeerClientFactory factory)
      : cfg_(std::move(config)),
        ctx_(ctx),
        logger_(std::move(logger)),
        haService_(std::move(haService)),
        joinService_(std::move(joinService)),
        factory_(std::move(factory)) {}

  void InitSelfPeerService(const commons::Context& ctx) override {
    std::weak_ptr<SelfPeerServiceImpl> weak = weak_from_this();
    haService_->RegisterProxyHandler(
        ctx, [weak](const commons::Context&, std::shared_ptr<grpc::Channel> connection) {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard lock(self->connectionMutex_);
          if (self->cancelFunc_) self->cancelFunc_();
          self->cancelFunc_ = self->StartReporting(commons::Context::Background(),
                                                   std::move(connection), self->factory_);
        });
    haService_->RegisterLeaderHandler(ctx, [weak](const commons::Context&) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->connectionMutex_);
      if (self->cancelFunc_) self->cancelFunc_();
      self->cancelFunc_ = nullptr;
    });
  }

  commons::CancelFunc StartReporting(const commons::Context& ctx,
                                     std::shared_ptr<grpc::Channel> connection,
                                     TrackerPeerClientFactory factory) override {
    std::shared_ptr<TrackerPeersClient> client = factory(connection);
    auto token = createToken(ctx);
    if (!token) return nullptr;
    auto [runCtx, cancel] = commons::WithCancel(ctx);
    auto self = shared_from_this();
    commons::SpawnDetached([self, ctx, runCtx = runCtx, connection = std::move(connection),
                            client = std::move(client), token = std::move(*token)]() mutable {
      self->report(ctx, runCtx, std::move(connection), *client, std::move(token));
    });
    return cancel;
  }

  void StopReporting() override {
    std::lock_guard lock(connectionMutex_);
    if (cancelFunc_) cancelFunc_();
  }

 private:
  commons::Result<std::string> createToken(const commons::Context& ctx) {
    auto token = joinService_->CreatePeerWorkToken(ctx, cfg_->GetSelfAddress());
    if (!token) {
      logger_->Errorfc(ctx, "Couldn't create token for tracker peer reporter %+v", token.error());
    }
    return token;
  }

  static commons::Context withToken(const commons::Context& ctx, const std::string& token) {
    return access_client::traceid_appender::AppendToOutgoingContext(
        ctx, p2p::common::protocols::kSystemAuthKey, token);
  }

  // The reporting task: reports every report period, renews the token every token period.
  void report(const commons::Context& base, const commons::Context& runCtx,
              std::shared_ptr<grpc::Channel> connection, TrackerPeersClient& client,
              std::string token) {
    const commons::Duration period = cfg_->GetReportTrackerAvailablePeriod();
    const commons::Duration tokenPeriod = cfg_->GetRefreshPeerTokenPeriod();
    commons::Context reportCtx = withToken(base, token);
    auto nextReport = commons::Clock::now() + period;
    auto nextToken = commons::Clock::now() + tokenPeriod;
    while (true) {
      const auto next = std::min(nextReport, nextToken);
      const auto wait =
          std::max<commons::Duration>(commons::Duration::zero(), next - commons::Clock::now());
      if (auto s = commons::jobutil::SleepOnSteadyClock(runCtx, wait); !s || runCtx.Done()) {
        p2p::common::rpc::CloseConnection(runCtx, *logger_, connection);
        logger_->Debugfc(runCtx, "Leader state changed, self reporter stopped");
        return;
      }
      const auto now = commons::Clock::now();
      if (now >= nextToken) {
        auto renewed = createToken(base);
        if (!renewed) return;
        reportCtx = withToken(base, *renewed);
        nextToken = now + tokenPeriod;
      }
      if (now >= nextReport) {
        reportAvailabilityToLeader(reportCtx, connection, client, period);
        nextReport = commons::Clock::now() + period;
      }
    }
  }

  void reportAvailabilityToLeader(const commons::Context& ctx,
                                  const std::shared_ptr<grpc::Channel>& connection,
                                  TrackerPeersClient& client, commons::Duration deadline) {
    const int64_t revision = haService_->GetRevision(ctx);
    auto routed = haService_->AppendRouteToLeader(ctx);
    if (!routed) {
      logger_->Errorfc(ctx, "Appending route-to to contet failed %+v", routed.error());
      return;
    }
    (void)connection;
    grpc::Status status;
    {
      std::lock_guard lock(connectionMutex_);
      logger_->Debugfc(ctx, "Reporting tracker peer %s to %s", cfg_->GetSelfAddress(),
                       cfg_->GetRouterUrl());
      pb::ReportTrackerPeerAvailableRequest request;
      request.set_tracker_url(cfg_->GetSelfAddress());
      request.set_node_id(cfg_->GetNodeId());
      pb::ReportTrackerPeerAvailableResponse reply;
      // Bounded: the lock held here is the one every role switch takes.
      auto [callCtx, cancel] = commons::WithTimeout(*routed, deadline);
      status = access_client::rpc::CallWithContext(callCtx, [&](grpc::ClientContext& call) {
        return client.ReportTrackerPeerAvailable(&call, request, &reply);
      });
      cancel();
      if (!status.ok()) {
        logger_->Errorfc(ctx, "Reporting tracker peer failed %+v, %v",
                         p2p::common::rpc::FromGrpcStatus(status).error(), reply.DebugString());
      }
    }
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      haService_->ReportErrorToDaemon(ctx, revision);
    }
  }

  const p2p::tracker::config::TrackerConfigPtr cfg_;
  const commons::Context ctx_;
  const commons::log::LoggerPtr logger_;
  const p2p::tracker::service::ha::HaServicePtr haService_;
  const p2p::tracker::service::JoinServicePtr joinService_;
  commons::CancelFunc cancelFunc_;  // guarded by connectionMutex_
  std::mutex connectionMutex_;
  const TrackerPeerClientFactory factory_;
};

}  // namespace

TrackerPeerClientFactory DefaultTrackerPeerClientFactory() {
  return [](std::shared_ptr<grpc::Channel> connection) -> std::shared_ptr<TrackerPeersClient> {
    return pb::TrackerPeersResource::NewStub(std::move(connection));
  };
}

SelfPeerServicePtr NewSelfPeerService(const commons::Context& ctx,
                                      const p2p::common::LoggerBearer& bearer,
                                      p2p::tracker::config::TrackerConfigPtr config,
                                      p2p::tracker::service::ha::HaServicePtr haService,
                                      p2p::tracker::service::JoinServicePtr joinService,
                                      TrackerPeerClientFactory factory) {
  return std::make_shared<SelfPeerServiceImpl>(ctx, bearer.GetLogger("self-peer-service"),
                                               std::move(config), std::move(haService),
                                               std::move(joinService), std::move(factory));
}

}  // namespace p2p::tracker::self_peer
