// The process's one access client: the join of the access service through the node's router with
// the installation's join key, ferrant's registration with that router, and the unregistration at
// shutdown.
//
//   ClientWrapper wrapper;
//   wrapper.InitAccessClientWithRouter(*config);    // waits for the join key; fatal on failure
//   ...
//   if (auto s = wrapper.UnregisterFromRouter(*config); !s) log::Errorf("%v", s.error());
//
// With the router off (GetRouterUrl empty) the wrapper keeps no client and both calls do nothing.
// The join key never reaches a log line.
//
// Threads: InitAccessClientWithRouter runs once on the start-up thread before any reader exists;
// GetAccessClient and UnregisterFromRouter may then be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "access/client/facade/access_client.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "ferrant/config/app_config.h"

namespace com::tarvos::router::v1::registry {
class RegisterServiceRequest;
}  // namespace com::tarvos::router::v1::registry

namespace ferrant::services::access {

// The pause between two reads of an empty join key.
inline constexpr commons::Duration kJoinKeyPollInterval = std::chrono::seconds(2);
// The bound of the whole unregistration, dial included: the router service bounds only its dial.
inline constexpr commons::Duration kUnregisterTimeout = std::chrono::seconds(10);

// The record registered with the router: the own id and Depotry's node id; an HTTP/1 endpoint on
// ferrant.port routing "/ferrant/(.*)" to "/$1", an HTTP/2 endpoint on the tracker's internal port
// for "com.tarvos.p2p.*" (whether or not a tracker runs), and the ping route as health check.
std::shared_ptr<const ::com::tarvos::router::v1::registry::RegisterServiceRequest>
NewRegisterServiceRequest(const config::AppConfig& config);

// Seams of the start-up steps; empty members take the process's own behaviour.
struct ClientWrapperOptions {
  // Receives the fatal message; default: logged at fatal level, exit status 1. When it returns,
  // the step gives up and the wrapper keeps no client.
  config::FatalHandler fatal;
  // The pause while the join key is empty; default: sleeps kJoinKeyPollInterval.
  std::function<void()> waitForJoinKey;
};

class ClientWrapper {
 public:
  explicit ClientWrapper(ClientWrapperOptions options = {});

  // Joins and registers when the router is enabled; every failure is fatal.
  void InitAccessClientWithRouter(const config::AppConfig& config);
  // Sends the unregistration (own id, node id) through the client's router service, within
  // kUnregisterTimeout (or `timeout`); no error without a client.
  commons::Status UnregisterFromRouter(const config::AppConfig& config,
                                       commons::Duration timeout = kUnregisterTimeout) const;

  // Null without an access client (router off).
  access_client::facade::AccessClientPtr GetAccessClient() const { return client_; }

 private:
  std::string getJoinKey(const config::FerrantInternalConfig& internal) const;

  ClientWrapperOptions options_;
  access_client::facade::AccessClientPtr client_;
};

}  // namespace ferrant::services::access
