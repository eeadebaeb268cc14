#include "p2p/tracker/handler/proxy_handler.h"

#include <utility>

#include "access/client/server_call/grpc_server_call.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "p2p/common/protocols/proxy.grpc.pb.h"
#include "p2p/common/rpc/status.h"

namespace p2p::tracker::handler {
namespace {

namespace common_pb = com::tarvos::p2p::v1::common;
namespace authentication = p2p::common::authentication;

class ProxyHandler final : public common_pb::Resource::Service {
 public:
  explicit ProxyHandler(authentication::ClientPtr depotry) : depotry_(std::move(depotry)) {}

  grpc::Status Proxy(grpc::ServerContext* call, const common_pb::ProxyRequest* request,
                     common_pb::ProxyResponse* reply) override {
    access_client::server_call::ServerCall sc(*call,
                                              access_client::server_call::ServerCall::kWatch);
    auto answer =
        depotry_->DoRequest(sc.context(), request->method(), request->payload(),
                            authentication::GrpcHeadersToHttp(request->headers()), request->uri());
    if (answer.error) return p2p::common::rpc::ToGrpcStatus(*answer.error);
    reply->set_statuscode(answer.status);
    for (auto& header : authentication::HttpHeaderToGrpc(answer.headers)) {
      *reply->add_headers() = std::move(header);
    }
    reply->set_payload(std::move(answer.body));
    return grpc::Status::OK;
  }

 private:
  authentication::ClientPtr depotry_;
};

}  // namespace

std::shared_ptr<grpc::Service> NewProxy(p2p::common::authentication::ClientPtr depotry) {
  return std::make_shared<ProxyHandler>(std::move(depotry));
}

}  // namespace p2p::tracker::handler
