#include "p2p/tracker/handler/usage_handler.h"

#include <utility>

#include <grpcpp/channel.h>

#include "access/client/server_call/grpc_server_call.h"
#include "p2p/common/rpc/status.h"
#include "p2p/tracker/handler/follower_mode.h"
#include "p2p/tracker/service/inspect/summaries.h"

namespace p2p::tracker::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using access_client::server_call::ServerCall;
using p2p::tracker::service::usage_recorder::ServicePtr;

class UsageHandler final : public UsageResourceServer {
 public:
  UsageHandler(commons::log::LoggerPtr logger, ServicePtr usageService,
               UsageProxyFactory proxyFactory,
               p2p::tracker::service::inspect::NetworkInspectServicePtr testService)
      : logger_(std::move(logger)),
        usageService_(std::move(usageService)),
        proxyFactory_(std::move(proxyFactory)),
        testService_(std::move(testService)) {}

  grpc::Status ReportUsage(grpc::ServerContext* call, const pb::ReportUsageRequest* req,
                           pb::ReportUsageResponse*) override {
    ServerCall sc(*call, ServerCall::kHook);
    const commons::Context& ctx = sc.context();
    auto logged = usageService_->LogTraffic(
        ctx, p2p::tracker::service::usage_recorder::UsageFromRequest(*req), *req);
    if (!logged) {
      logger_->Errorfc(ctx, "Failed to log traffic %+v", logged.error());
      return p2p::common::rpc::ToGrpcStatus(logged.error());
    }
    return grpc::Status::OK;
  }

  grpc::Status ReportTestSummaries(grpc::ServerContext* call, const pb::TestSummariesRequest* req,
                                   pb::TestSummariesResponse* reply) override {
    auto mode = mode_.Load();
    if (mode->isProxy || !testService_) {
      return mode_.ProxyOf(*mode).ReportTestSummaries(call, req, reply);
    }
    ServerCall sc(*call, ServerCall::kHook);
    auto handled = p2p::tracker::service::inspect::ReportTestSummaries(sc.context(), *logger_,
                                                                       *testService_, *req);
    if (!handled) return p2p::common::rpc::ToGrpcStatus(handled.error());
    *reply = *handled;
    return grpc::Status::OK;
  }

  void OnFollower(const commons::Context& ctx, std::shared_ptr<grpc::Channel> connection) {
    mode_.Follow(ctx, *logger_, std::move(connection), proxyFactory_);
  }
  void OnLeader(const commons::Context& ctx) { mode_.Lead(ctx, *logger_); }

 private:
  const commons::log::LoggerPtr logger_;
  const ServicePtr usageService_;
  const UsageProxyFactory proxyFactory_;
  const p2p::tracker::service::inspect::NetworkInspectServicePtr testService_;
  FollowerMode<UsageResourceServer> mode_;
};

}  // namespace

std::shared_ptr<UsageResourceServer> InitUsageHandler(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer, ServicePtr usageService,
    p2p::tracker::service::ha::HaService& haService, UsageProxyFactory proxyFactory,
    p2p::tracker::service::inspect::NetworkInspectServicePtr testService) {
  auto handler =
      std::make_shared<UsageHandler>(bearer.GetLogger("usage-handler"), std::move(usageService),
                                     std::move(proxyFactory), std::move(testService));
  // Weak, as the peer handler's: the cluster service must not keep the handler alive.
  std::weak_ptr<UsageHandler> weak = handler;
  haService.RegisterProxyHandler(
      ctx, [weak](const commons::Context& c, std::shared_ptr<grpc::Channel> connection) {
        if (auto h = weak.lock()) h->OnFollower(c, std::move(connection));
      });
  haService.RegisterLeaderHandler(ctx, [weak](const commons::Context& c) {
    if (auto h = weak.lock()) h->OnLeader(c);
  });
  return handler;
}

}  // namespace p2p::tracker::handler
