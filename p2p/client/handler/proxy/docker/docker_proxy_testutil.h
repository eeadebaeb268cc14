// What the docker proxy's tests share. A reverse proxy: a subclass supplies DoRequest (the
// exchange with Depotry); the pass-through and the copy of an answer to the client (each header's
// first value, the status, the body) are done here, without the redirect rewriting of the real
// one. And the docker handler behind the real HTTP front.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/io/reader.h"
#include "commons/log/logger.h"
#include "p2p/client/application/http_server.h"
#include "p2p/client/handler/proxy/docker/docker_proxy.h"
#include "p2p/client/handler/proxy/docker/relay.h"
#include "p2p/client/handler/system_handler.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/bundles/release_bundle_map.h"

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

// The docker handler over the given collaborators (with a fixed system token) behind the real
// HTTP front on 127.0.0.1 at a free port, serving the docker proxy and release-bundle routes. The
// front closes when this goes.
class DockerFront {
 public:
  static commons::Result<std::unique_ptr<DockerFront>> Start(
      p2p::client::config::ServicePtr configService, commons::log::LoggerPtr logger,
      p2p::client::peer::download::send::ServicePtr blobs,
      p2p::common::authentication::PeerAuthServicePtr auth, ReverseProxyPortPtr relay,
      p2p::common::bundles::ReleaseBundleMap& bundles) {
    const commons::Context bg = commons::Context::Background();
    auto handler = NewDockerHandler(bg, configService, logger, std::move(blobs), std::move(auth),
                                    std::move(relay),
                                    std::make_shared<p2p::client::testing::FixedSystemToken>(),
                                    p2p::client::service::docker::NewService(bundles));
    if (!handler) return commons::Unexpected(commons::Errorf("no docker handler"));
    application::HttpFrontHandlers handlers;
    handlers.docker_proxy = [handler](p2p::common::handler::InternalContext& c) {
      handler->Proxy(c);
    };
    handlers.release_bundle_latest = [handler](p2p::common::handler::InternalContext& c) {
      handler->ReleaseBundleLatest(c);
    };
    std::unique_ptr<DockerFront> front(new DockerFront(logger));
    front->server_ = application::InitAndListenHttpServer(
        bg, configService, logger, std::make_shared<SystemHttpHandler>(logger), handlers,
        {.host = "127.0.0.1", .port = 0, .request_log = [](std::string_view) {}});
    auto [ctx, cancel] = commons::WithTimeout(bg, std::chrono::seconds(30));
    auto port = front->server_->WaitListening(ctx);
    cancel();
    if (!port) return commons::Unexpected(commons::Errorf("the front did not listen"));
    front->port_ = *port;
    return front;
  }

  ~DockerFront() {
    if (server_) application::CloseHttpServer(*server_, *logger_, commons::Context::Background());
  }
  DockerFront(const DockerFront&) = delete;
  DockerFront& operator=(const DockerFront&) = delete;

  uint16_t Port() const { return port_; }

 private:
  explicit DockerFront(commons::log::LoggerPtr logger) : logger_(std::move(logger)) {}

  commons::log::LoggerPtr logger_;
  application::HttpServerPtr server_;
  uint16_t port_ = 0;
};

}  // namespace p2p::client::handler::proxy::docker::testutil
