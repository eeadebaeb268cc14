#include "p2p/common/authentication/proxy_forwarder.h"

#include <set>

#include <grpcpp/client_context.h>

#include "access/client/rpc/grpc_call.h"
#include "commons/utils/stringutil/stringutil.h"
#include "p2p/common/rpc/status.h"

namespace p2p::common::authentication {
namespace {

namespace proxy = com::tarvos::p2p::v1::common;
using commons::http::header::Header;

class HttpForwarder final : public authentication::Client {
 public:
  explicit HttpForwarder(std::shared_ptr<ResourceClient> client) : client_(std::move(client)) {}

  authentication::DepotryReply DoRequest(const commons::Context& ctx, std::string_view method,
                                         std::string body, const Header& headers,
                                         std::string_view target) override {
    proxy::ProxyRequest request;
    request.set_method(std::string(method));
    request.set_uri(std::string(target));
    for (auto& h : HttpHeaderToGrpc(WithoutFramingHeaders(headers, false))) {
      *request.add_headers() = std::move(h);
    }
    request.set_payload(std::move(body));

    proxy::ProxyResponse reply;
    grpc::Status st;
    {
      grpc::ClientContext call;
      auto bound = access_client::rpc::PrepareClientContext(ctx, call);
      st = client_->Proxy(&call, request, &reply);
    }
    if (!st.ok()) {
      return {.error = rpc::FromGrpcStatus(st).error(), .status = 500};
    }
    const bool keep_length = method == "HEAD" || reply.statuscode() == 304;
    return {.body = std::move(*reply.mutable_payload()),
            .headers = WithoutFramingHeaders(GrpcHeadersToHttp(reply.headers()), keep_length),
            .status = reply.statuscode()};
  }

 private:
  std::shared_ptr<ResourceClient> client_;
};

}  // namespace

std::shared_ptr<ResourceClient> NewResourceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return proxy::Resource::NewStub(channel);
}

authentication::ClientPtr NewHttpForwarder(std::shared_ptr<ResourceClient> client) {
  return std::make_shared<HttpForwarder>(std::move(client));
}

std::vector<ProxyHeader> HttpHeaderToGrpc(const Header& headers) {
  std::vector<ProxyHeader> out;
  out.reserve(headers.size());
  for (const auto& [name, values] : headers) {
    ProxyHeader& h = out.emplace_back();
    h.set_key(name);
    for (const auto& v : values) h.add_value(v);
  }
  return out;
}

Header GrpcHeadersToHttp(const ProxyHeaders& headers) {
  Header out;
  for (const auto& h : headers) {
    for (const auto& v : h.value()) out.Add(h.key(), v);
  }
  return out;
}

bool FramingHeader(std::string_view name) {
  const std::string n = commons::stringutil::ToLowerAscii(name);
  return n == "host" || n == "content-length" || n == "transfer-encoding" || n == "connection" ||
         n == "keep-alive" || n == "te" || n == "trailer" || n == "upgrade" ||
         n.starts_with("proxy-");
}

Header WithoutFramingHeaders(const Header& headers, bool keep_content_length) {
  // Connection: a, b names further headers of this hop only.
  std::set<std::string> named;
  for (const auto& [name, values] : headers) {
    if (commons::stringutil::ToLowerAscii(name) != "connection") continue;
    for (const auto& v : values) {
      for (const auto& token : commons::stringutil::Split(v, ",")) {
        std::string t = commons::stringutil::ToLowerAscii(commons::stringutil::TrimSpace(token));
        if (!t.empty()) named.insert(std::move(t));
      }
    }
  }
  Header out;
  for (const auto& [name, values] : headers) {
    const std::string lower = commons::stringutil::ToLowerAscii(name);
    if (named.count(lower) != 0) continue;
    if (FramingHeader(name) && !(keep_content_length && lower == "content-length")) {
      continue;
    }
    for (const auto& v : values) out.Add(name, v);
  }
  return out;
}

std::string Join(std::string_view first, std::string_view second) {
  if (first.ends_with('/')) first.remove_suffix(1);
  if (second.starts_with('/')) second.remove_prefix(1);
  std::string out(first);
  out += '/';
  out += second;
  return out;
}

}  // namespace p2p::common::authentication
