// The access client bootstrap: brings a service into its installation through the node's router.
//
//   auto bootstrap = NewAccessClientBootstrap(routerPort, serviceInfo, joinKey,
//                                             join::NewBootstrapLogger(info, nullptr));
//   auto client = bootstrap->InitClient(ctx, {});          // router mode
//
// InitClient, under one join deadline (180 s unless an option changes it): pings the access
// service through the router until it answers (1 s after each failure; every 5th failure on the
// info output, the others on debug), joins with a request signed by the join key, registers the
// service with the router, then builds the router-mode client from the caller's context (not the
// join deadline) over the joined credentials. Only the ping is repeated; the first failing step's
// error is returned and no client. A bootstrap serves one InitClient.
//
// Building the bootstrap creates the join executor over access-URL credentials for
// "http://localhost:<port>/depotry" and "http://localhost:<port>/access" (no admin token), the
// router service at "localhost:<port>", and the direct client used for the pings and, after a
// rejoin, for the certificate reset. This installs the process-wide REST layer and HTTP client.
//
// Errors of the ping: "Cluster join: Service registry ping failed; <context error>[. last error:
// <attempt error>]".
//
// Thread safety: InitClient runs on the caller's task; the logger's callbacks are also called
// from the ping's retry task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/client/facade/access_client.h"
#include "access/client/join/join.h"
#include "access/client/models/service_version.h"
#include "access/client/rest/http_client.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace access_client::facade {

inline constexpr commons::Duration kDefaultJoinTimeout = std::chrono::seconds(180);

// The settings of one InitClient.
struct InitClientOpts {
  commons::Duration joinTimeout = kDefaultJoinTimeout;
  rest::HTTPClientPtr httpClient;  // null: the default client
};

// Edits the settings before the join starts; applied in the order given.
using InitClientOptFunc = std::function<void(InitClientOpts&)>;

class AccessClientBootstrap {
 public:
  virtual ~AccessClientBootstrap() = default;
  virtual commons::Result<AccessClientPtr> InitClient(const commons::Context& ctx,
                                                      std::vector<InitClientOptFunc> opts) = 0;
};

using AccessClientBootstrapPtr = std::unique_ptr<AccessClientBootstrap>;

// With DefaultTraceIdSupplier and no server version.
AccessClientBootstrapPtr NewAccessClientBootstrap(
    int routerPort, std::shared_ptr<const join::registry::RegisterServiceRequest> serviceInfo,
    std::string joinKey, join::BootstrapLoggerPtr logger);

// A null supplier adds no trace ids; the version, when given, extends the join's User-Agent.
AccessClientBootstrapPtr NewAccessClientBootstrapWithTrace(
    int routerPort, std::shared_ptr<const join::registry::RegisterServiceRequest> serviceInfo,
    std::string joinKey, join::BootstrapLoggerPtr logger,
    const traceid_appender::TraceIdSupplier* traceIdSupplier,
    std::optional<models::ServiceVersion> serverVersion);

}  // namespace access_client::facade
