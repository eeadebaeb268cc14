#include "p2p/tracker/peer_proxy/usage_proxy_service.h"

#include <utility>

#include "access/client/server_call/grpc_server_call.h"
#include "p2p/common/rpc/status.h"

namespace p2p::tracker::peer_proxy {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using access_client::server_call::ServerCall;

class UsageProxyService final : public p2p::tracker::handler::UsageResourceServer {
 public:
  UsageProxyService(commons::log::LoggerPtr logger, p2p::tracker::proxy::GrpcProxyPtr proxy)
      : logger_(std::move(logger)), proxy_(std::move(proxy)) {}

  grpc::Status ReportTestSummaries(grpc::ServerContext* call, const pb::TestSummariesRequest* req,
                                   pb::TestSummariesResponse* reply) override {
    ServerCall sc(*call, ServerCall::kHook);
    return p2p::common::rpc::ToGrpcStatus(
        proxy_->ProxyRequest(sc.context(), "ReportTestSummaries", *req, *reply));
  }

  grpc::Status ReportUsage(grpc::ServerContext* call, const pb::ReportUsageRequest*,
                           pb::ReportUsageResponse*) override {
    ServerCall sc(*call, ServerCall::kHook);
    try {
      logger_->Panicfc(sc.context(), "Never proxy this method since collection is made on each node");
    } catch (const commons::PanicError&) {
      // The line is written; one wrong call must not end every other one.
    }
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "Never proxy this method since collection is made on each node");
  }

 private:
  const commons::log::LoggerPtr logger_;
  const p2p::tracker::proxy::GrpcProxyPtr proxy_;
};

}  // namespace

std::shared_ptr<p2p::tracker::handler::UsageResourceServer> NewUsageProxyService(
    const commons::Context&, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::proxy::GrpcProxyPtr proxy) {
  return std::make_shared<UsageProxyService>(bearer.GetLogger("peer-proxy-logger"),
                                             std::move(proxy));
}

}  // namespace p2p::tracker::peer_proxy
