#include "p2p/client/application/http_server.h"

#include <condition_variable>
#include <stdexcept>
#include <filesystem>
#include <mutex>
#include <thread>

#include "commons/base/format.h"
#include "p2p/client/application/exit_status.h"
#include "p2p/common/signals/profiling.h"
#include "platform/http/server.h"
#include "platform/http/tls_stream.h"

namespace p2p::client::application {
namespace {

namespace http = platform::http;

// Written by the gRPC server's set-up into the certificates folder, earlier in the same start-up.
constexpr const char* kPeerCertificateFile = "tarvos_peer.crt";
constexpr const char* kPeerKeyFile = "tarvos_peer.key";

constexpr const char* kProfilingPrefix = "/debug/pprof";

// A route whose handler has not landed yet.
void NotImplemented(http::Request&, http::ResponseWriter& w) {
  w.SetStatus(501);
  (void)w.Write("");
}

http::Handler Slot(const p2p::common::handler::InternalHandler& handler) {
  if (!handler) return NotImplemented;
  return p2p::common::handler::CastContext({handler});
}

// Takes every CONNECT, whatever its target, before any route could.
http::Middleware ConnectSlot(ConnectHandler connect, HttpServer* front) {
  return [connect = std::move(connect), front](http::Handler next) -> http::Handler {
    return [connect, front, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
      if (r.Method() != "CONNECT") return next(r, w);
      if (!connect || !front) return NotImplemented(r, w);
      connect(r, w, *front);
    };
  };
}

class HttpServerImpl final : public HttpServer {
 public:
  HttpServerImpl(const commons::Context& ctx, p2p::client::config::ServicePtr configService,
                 commons::log::LoggerPtr logger, std::string address, HttpFrontOptions options)
      : ctx_(ctx),
        configService_(std::move(configService)),
        logger_(logger ? std::move(logger) : commons::log::NilLogger()),
        address_(std::move(address)),
        options_(std::move(options)) {}

  ~HttpServerImpl() override {
    (void)Close();
  }

  void Start(std::shared_ptr<http::Router> router) {
    router_ = std::move(router);
    task_ = std::thread([this] { ExitOnPeerPanic([this] { Listen(); }); });
  }

  const std::string& ListenAddress() const override { return address_; }

  std::optional<uint16_t> WaitListening(const commons::Context& ctx) override {
    std::unique_lock lock(mu_);
    while (state_ == State::kStarting) {
      if (ctx.Done()) return std::nullopt;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (state_ != State::kListening) return std::nullopt;
    return port_;
  }

  void ServeConnection(http::StreamPtr stream, std::string already_read) override {
    std::lock_guard lock(mu_);
    if (server_) server_->ServeConnection(std::move(stream), std::move(already_read));
  }

  commons::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kListening) state_ = State::kEnded;
      closed_ = true;
      if (server_) server_->Close();
      cv_.notify_all();
    }
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
    return {};
  }

 private:
  enum class State { kStarting, kListening, kEnded };

  // The listening task.
  void Listen() {
    logger_->Infofc(ctx_, "Peer HTTP server starting on: %s\n", address_);
    auto config = configService_->GetConfig();
    auto server = NewServer(*config);
    if (!server) {
      logger_->Panicfc(ctx_, "Error trying to listening on %s: %+v", address_, server.error());
      End();
      return;
    }
    http::Server* serving = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      server_ = std::move(*server);
      serving = server_.get();
      port_ = serving->port();
      state_ = State::kListening;
      cv_.notify_all();
    }
    auto ended = serving->Serve();
    if (!ended && !ended.error().Is(http::kServerClosed)) {
      logger_->Panicfc(ctx_, "Error trying to listening on %s: %+v", address_, ended.error());
    }
    End();
  }

  // A started server, plain or with TLS as `http` says now.
  commons::Result<http::ServerPtr> NewServer(const p2p::client::config::ClientConfig& config) {
    http::TlsContextPtr tls;
    if (!config.GetHttp()) {
      commons::Result<http::TlsContextPtr> loaded =
          !options_.certificate_pem.empty() || !options_.key_pem.empty()
              ? http::NewTlsServerContext(options_.certificate_pem, options_.key_pem)
              : http::LoadTlsServerContext(
                    (std::filesystem::path(config.GetCertificatesFolderPath()) /
                     kPeerCertificateFile)
                        .string(),
                    (std::filesystem::path(config.GetCertificatesFolderPath()) / kPeerKeyFile)
                        .string());
      if (!loaded) return commons::Unexpected(loaded.error());
      tls = *loaded;
    }
    uint16_t port = options_.port ? *options_.port : static_cast<uint16_t>(config.GetHttpPort());
    auto server = http::NewServer(
        http::ServerOptions{.host = options_.host,
                            .port = port,
                            .logger = logger_,
                            .base_context = commons::WithoutCancel(ctx_),
                            .max_connections = options_.max_connections,
                            .idle_timeout = options_.idle_timeout,
                            .head_timeout = options_.head_timeout,
                            .tls = std::move(tls)},
        http::AsHandler(router_));
    if (auto started = server->Start(); !started) return commons::Unexpected(started.error());
    return server;
  }

  void End() {
    std::lock_guard lock(mu_);
    state_ = State::kEnded;
    cv_.notify_all();
  }

  const commons::Context ctx_;
  const p2p::client::config::ServicePtr configService_;
  const commons::log::LoggerPtr logger_;
  const std::string address_;
  const HttpFrontOptions options_;
  std::shared_ptr<const http::Router> router_;
  std::thread task_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kStarting;
  bool closed_ = false;
  uint16_t port_ = 0;
  http::ServerPtr server_;
};

}  // namespace

std::shared_ptr<http::Router> NewFrontRouter(
    const p2p::client::config::ClientConfig& config,
    p2p::client::handler::SystemHttpHandlerPtr systemHttpHandler, HttpFrontHandlers handlers,
    HttpServer* front, const HttpFrontOptions& options) {
  auto router = std::make_shared<http::Router>(http::Router::Options{
      .match_raw_path = true,
      .redirect_trailing_slash = true,
      .head_from_get = false,
      .any_methods = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT",
                      "TRACE"},
      .redirect_for_every_method = true,
      .bare_not_found = true});
  router->Use(http::RequestLog(options.request_log));
  router->Use(http::Recovery(options.fault_report));
  router->Use(ConnectSlot(std::move(handlers.connect), front));

  // The patterns are fixed: a refusal is a broken invariant, not an input error.
  auto must = [](commons::Status added) {
    if (!added) throw std::logic_error(added.error().message());
  };
  if (config.GetProfilingEnabled()) {
    http::Handler profiling = p2p::common::signals::ProfilingHandler(kProfilingPrefix);
    auto pprof = router->Group(kProfilingPrefix);
    for (const char* name : {"/", "/cmdline", "/profile", "/symbol", "/trace", "/allocs",
                             "/block", "/goroutine", "/heap", "/mutex", "/threadcreate"}) {
      must(pprof.Handle("GET", name, profiling));
    }
    must(pprof.Handle("POST", "/symbol", profiling));
  }

  auto api = router->Group("/api/v1/peer");
  must(api.Handle("/download/*filename", Slot(handlers.generic_proxy)));
  must(api.Handle("GET", "/ping", [system = std::move(systemHttpHandler)](
                                      http::Request& r, http::ResponseWriter& w) {
    system->Ping(r, w);
  }));
  must(api.Handle("GET", "/docker/bundle/latest/:image", Slot(handlers.release_bundle_latest)));
  http::Handler docker = Slot(handlers.docker_proxy);
  for (const char* pattern : {"/v2/*any", "/token/*any", "/depotry/*any"}) {
    must(router->Handle(pattern, docker));
  }
  return router;
}

HttpServerPtr InitAndListenHttpServer(const commons::Context& ctx,
                                      p2p::client::config::ServicePtr configService,
                                      commons::log::LoggerPtr logger,
                                      p2p::client::handler::SystemHttpHandlerPtr systemHttpHandler,
                                      HttpFrontHandlers handlers, HttpFrontOptions options) {
  auto config = configService->GetConfig();
  std::string address = commons::Sprintf(":%d", config->GetHttpPort());
  auto server = std::make_shared<HttpServerImpl>(ctx, configService, logger, std::move(address),
                                                 options);
  server->Start(NewFrontRouter(*config, std::move(systemHttpHandler), std::move(handlers),
                               server.get(), options));
  return server;
}

void CloseHttpServer(HttpServer& server, commons::log::Logger& logger, const commons::Context& ctx) {
  if (auto closed = server.Close(); !closed) {
    logger.Panicfc(ctx, "Could not shutdown http server gracefully: %+v", closed.error());
  }
}

}  // namespace p2p::client::application
