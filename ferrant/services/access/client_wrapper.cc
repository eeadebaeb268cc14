#include "ferrant/services/access/client_wrapper.h"

#include <optional>
#include <thread>
#include <utility>

#include "access/client/facade/bootstrap.h"
#include "access/client/logging/logger.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "access/contracts/registry/registry.pb.h"
#include "access/contracts/text.h"
#include "commons/utils/jobutil/jobutil.h"
#include "ferrant/log/access_client_logger.h"
#include "ferrant/log/logger.h"
#include "p2p/common/application/application.h"

namespace ferrant::services::access {
namespace {

namespace registry = ::com::tarvos::router::v1::registry;

constexpr const char* kHttpRouteMatch = "/ferrant/(.*)";
constexpr const char* kHttpRouteReplace = "/$1";
constexpr const char* kTrackerRouteMatch = "com.tarvos.p2p.*";
constexpr const char* kHealthCheckPath = "/api/v1/ping";

}  // namespace

std::shared_ptr<const registry::RegisterServiceRequest> NewRegisterServiceRequest(
    const config::AppConfig& config) {
  const auto& internal = config.GetFerrantInternalConfig();
  auto request = std::make_shared<registry::RegisterServiceRequest>();
  request->set_service_id(internal.GetServiceId());
  request->set_node_id(config.GetDepoConfig().GetNodeId());

  auto* http = request->add_endpoints();
  http->set_port(internal.GetInternalPort());
  http->set_protocol(registry::HTTP1);
  auto* httpPath = http->add_paths();
  httpPath->set_match(kHttpRouteMatch);
  httpPath->set_replace(kHttpRouteReplace);

  auto* tracker = request->add_endpoints();
  tracker->set_port(internal.GetP2pTrackerInternalPort());
  tracker->set_protocol(registry::HTTP2);
  tracker->add_paths()->set_match(kTrackerRouteMatch);

  auto* health = request->mutable_health_check_endpoint();
  health->set_port(internal.GetInternalPort());
  health->set_path(kHealthCheckPath);
  return request;
}

ClientWrapper::ClientWrapper(ClientWrapperOptions options) : options_(std::move(options)) {
  if (!options_.fatal) options_.fatal = config::DefaultFatalHandler();
  if (!options_.waitForJoinKey) {
    options_.waitForJoinKey = [] { std::this_thread::sleep_for(kJoinKeyPollInterval); };
  }
}

std::string ClientWrapper::getJoinKey(const config::FerrantInternalConfig& internal) const {
  for (;;) {
    std::string key = internal.GetJoinKey();
    log::Infof("Got join key");
    if (!key.empty()) return key;
    log::Infof("Waiting for Join Key");
    options_.waitForJoinKey();
  }
}

void ClientWrapper::InitAccessClientWithRouter(const config::AppConfig& config) {
  const auto& internal = config.GetFerrantInternalConfig();
  std::string routerUrl = internal.GetRouterUrl();
  if (routerUrl.empty()) return;
  log::Infof("Registering to router");

  auto portText = p2p::common::application::GetUrlPort(routerUrl);
  if (!portText) {
    options_.fatal(commons::Sprintf("Failed to parse router url %s", portText.error().message()));
    return;
  }
  auto port = config::ParseInt(*portText);
  if (!port) {
    options_.fatal(commons::Sprintf("Failed to parse router port %s", port.error().message()));
    return;
  }

  std::string joinKey = getJoinKey(internal);

  // From here on the library's own lines go to the service log.
  access_client::logging::SetLogger(log::NewAccessClientLogger(nullptr));
  auto serviceInfo = NewRegisterServiceRequest(config);
  log::Infof("initializing Access client via Router with service info: %+v",
             access_contracts::MessageText(*serviceInfo));
  auto logger = access_client::join::NewBootstrapLogger(
      [](const std::string& message) { log::Infof("%s", message); }, nullptr);
  auto bootstrap = access_client::facade::NewAccessClientBootstrapWithTrace(
      static_cast<int>(*port), serviceInfo, std::move(joinKey), std::move(logger),
      &access_client::traceid_appender::DefaultTraceIdSupplier(), std::nullopt);
  auto client = bootstrap->InitClient(commons::Context::Background(), {});
  if (!client) {
    options_.fatal(commons::Sprintf("failed initializing Access client: %+v", client.error()));
    return;
  }
  client_ = std::move(*client);
}

commons::Status ClientWrapper::UnregisterFromRouter(const config::AppConfig& config,
                                                    commons::Duration timeout) const {
  if (!client_) return {};
  auto router = client_->GetRouterService();
  if (!router) return {};
  auto request = std::make_shared<registry::UnregisterServiceRequest>();
  request->set_service_id(config.GetFerrantInternalConfig().GetServiceId());
  request->set_node_id(config.GetDepoConfig().GetNodeId());
  auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), timeout);
  // The call runs on a task of its own: its dial does not follow the context, and a router that
  // never answers must not keep the process from exiting.
  auto sent =
      commons::jobutil::DoWithContext(ctx, [router, request](const commons::Context& callCtx) {
        return router->UnregisterService(callCtx, *request);
      });
  cancel();
  return sent;
}

}  // namespace ferrant::services::access
