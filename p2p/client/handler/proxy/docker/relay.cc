#include "p2p/client/handler/proxy/docker/relay.h"

#include <utility>

namespace p2p::client::handler::proxy::docker {
namespace {

class ReverseProxyRelay final : public ReverseProxyPort {
 public:
  explicit ReverseProxyRelay(reverse::ReverseProxyPtr reverse) : reverse_(std::move(reverse)) {}

  p2p::common::authentication::DepotryReply DoRequest(p2p::common::handler::InternalContext& ctx,
                                                      std::string_view method, std::string body,
                                                      commons::http::header::Header& headers,
                                                      std::string_view requestUri) override {
    return reverse_->DoRequest(ctx.AsContext(), method, std::move(body), headers, requestUri);
  }
  void ProxyRequest(p2p::common::handler::InternalContext& ctx,
                    std::string_view requestUri) override {
    reverse_->ProxyRequestTo(ctx, requestUri);
  }
  void WriteResponse(p2p::common::handler::InternalContext& ctx,
                     platform::http::ResponseWriter& writer,
                     const commons::http::header::Header& headers, std::string_view body,
                     int32_t status) override {
    reverse_->WriteResponse(ctx, writer, headers, body, status);
  }

 private:
  reverse::ReverseProxyPtr reverse_;
};

}  // namespace

ReverseProxyPortPtr NewReverseProxyPort(reverse::ReverseProxyPtr reverseProxy) {
  return std::make_shared<ReverseProxyRelay>(std::move(reverseProxy));
}

}  // namespace p2p::client::handler::proxy::docker
