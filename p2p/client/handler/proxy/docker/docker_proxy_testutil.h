// A reverse proxy for the docker proxy's tests: a subclass supplies DoRequest (the exchange with
// Depotry); the pass-through and the copy of an answer to the client (each header's first value,
// the status, the body) are done here, without the redirect rewriting of the real one.
#pragma once

#include <string>
#include <string_view>

#include "commons/io/reader.h"
#include "p2p/client/handler/proxy/docker/relay.h"

namespace p2p::client::handler::proxy::docker::testutil {

class TestReverseProxy : public ReverseProxyPort {
 public:
  void ProxyRequest(p2p::common::handler::InternalContext& ctx,
                    std::string_view requestUri) override {
    auto body = commons::io::ReadAll(ctx.Request().Body());
    commons::http::header::Header headers = ctx.Request().Headers();
    p2p::common::authentication::DepotryReply reply =
        DoRequest(ctx, ctx.Request().Method(), body.value_or(""), headers, requestUri);
    if (reply.error) reply.status = 500;
    WriteResponse(ctx, ctx.ResponseWriter(), reply.headers, reply.body, reply.status);
  }

  void WriteResponse(p2p::common::handler::InternalContext&,
                     platform::http::ResponseWriter& writer,
                     const commons::http::header::Header& headers, std::string_view body,
                     int32_t status) override {
    for (const auto& [name, values] : headers) {
      if (!values.empty()) writer.Headers().Set(name, values.front());
    }
    writer.SetStatus(status);
    (void)writer.Write(body);
  }
};

}  // namespace p2p::client::handler::proxy::docker::testutil
