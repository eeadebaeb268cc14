// The start-up spine of the ferrant program: every service of the process is created here, in
// one fixed order, and lives until the process exits.
//
//   int main() { ferrant::server::Start(commons::Context::Background()); }
//
// Serving ends only when the HTTP listener fails; the process then shuts down and exits with
// status 1. No signal handler is installed: a terminate signal ends the process at once.
//
// Threads: Start and StartWithConfig run on the main thread; the service-id lookup runs on the
// caller's thread and may be called from a test's thread with its own seams.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "ferrant/config/app_config.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/server/traffic_aggregator.h"

namespace ferrant::server {

// The build's version label.
std::string_view FerrantVersion();

// Home, configuration, logging, traffic aggregator, then StartWithConfig. Never returns.
[[noreturn]] void Start(const commons::Context& ctx);

// Profiling, clients, service id, blob store, HTTP service, registration, serving and the
// shutdown. Never returns.
[[noreturn]] void StartWithConfig(const commons::Context& ctx, config::AppConfigPtr config,
                                  TrafficListenerPtr trafficListener);

// The seams of the service-id lookup; empty members take the process's own behaviour.
struct ServiceIdOptions {
  // Default: the internal HTTP client.
  httpclient::HttpClient* client = nullptr;
  // Default: sleeps on the context, so that its end cuts the pause short.
  std::function<void(std::chrono::seconds)> sleep;
  // Receives the fatal message; default: logged at fatal level, exit status 1. When it returns,
  // the lookup returns that message as its error.
  config::FatalHandler fatal;
};

// Asks Depotry for its service id until it gives an accepted one, pausing min(2n, 60) s after
// failed attempt n, and stores ferrant's own id ("tvmove@" + Depotry's instance) in the
// configuration. Each attempt is a control call, so a silent Depotry is asked again; the end of
// the context ends the lookup with its error.
commons::Status calcAndSetServiceId(const commons::Context& ctx, config::AppConfig& config,
                                    ServiceIdOptions options = {});

// "api/system/service_id" path-joined to the base URL.
commons::Result<std::string> ServiceIdUrl(std::string_view baseUrl);

// True for "tvdep@<instance>" of at most 100 bytes whose instance is non-empty and made of
// letters, digits, "_" and "-" only (so the own id derived from it always parses).
bool IsAcceptedDepotryServiceId(std::string_view id);

// "tvmove@" followed by what follows the first "@" of an accepted id.
std::string OwnServiceId(std::string_view depotryServiceId);

// Pause after failed attempt n: min(2n, 60) seconds.
std::chrono::seconds ServiceIdRetryPause(int attempt);

}  // namespace ferrant::server
