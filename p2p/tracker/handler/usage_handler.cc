#include "p2p/tracker/handler/usage_handler.h"

#include <utility>

#include <grpcpp/channel.h>

#include "access/client/server_call/grpc_server_call.h"
#include "p2p/common/rpc/status.h"
#include "p2p/tracker/handler/follower_mode.h"

namespace p2p::tracker::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using access_client::server_call::ServerCall;
using p2p::tracker::service::usage_recorder::ServicePtr;

class UsageHandler final : public UsageResourceServer {
 public:
  UsageHandler(commons::log::LoggerPtr logger, ServicePtr usageService,
               UsageProxyFactory proxyFactory)
      : logger_(std::move(logger)),
        usageService_(std::move(usageService)),
        proxyFactory_(std::move(proxyFactory)) {}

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
    // On the leader the network-test service answers here once it exists.
    return mode_.ProxyOf(*mode).ReportTestSummaries(call, req, reply);
  }

  void OnFollower(const commons::Context& ctx, std::shared_ptr<grpc::Channel> connection) {
    mode_.Follow(ctx, *logger_, std::move(connection), proxyFactory_);
  }
  void OnLeader(const commons::Context& ctx) { mode_.Lead(ctx, *logger_); }

 private:
  const commons::log::LoggerPtr logger_;
  const ServicePtr usageService_;
  const UsageProxyFactory proxyFactory_;
  FollowerMode<UsageResourceServer> mode_;
};

}  // namespace

std::shared_ptr<UsageResourceServer> InitUsageHandler(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer, ServicePtr usageService,
    p2p::tracker::service::ha::HaService& haService, UsageProxyFactory proxyFactory) {
  auto handler = std::make_shared<UsageHandler>(bearer.GetLogger("usage-handler"),
                                                std::move(usageService), std::move(proxyFactory));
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
