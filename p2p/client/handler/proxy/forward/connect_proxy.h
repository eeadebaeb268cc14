// The forward proxy: the front's CONNECT slot. Every CONNECT is answered 200 and its tunnel is
// served by the front's own router; the host it names is never contacted. When Depotry is reached
// over TLS (its URL's scheme is "https", or `forceTls`), the peer ends the client's TLS inside the
// tunnel with a certificate its interception CA makes for that handshake alone.
//
// Certificates are made only for the host of `depotryUrl` and the peer's own names (the hosts of
// `selfHttpAddress` and `selfGrpcAddress`), so a client whose proxy setting covers other hosts is
// never impersonated for them: their handshakes fail. A client that sends no server name is
// served for the CONNECT target's host when that is one of these names.
//
// Handshakes cost a P-521 key and a signature each, so they are bounded: at most
// max_handshakes at once and each within handshake_timeout; at most max_tunnels tunnels are open.
// A CONNECT beyond either cap is answered 503 and closed. A tunnel is served like any connection
// of the front: its time-outs, keep-alive and connection cap.
//
// Thread safety: a Proxy is fixed once made; HandleConnect runs from many connections at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/application/http_server.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/proxy/forward/mitm/forgery_ca.h"

namespace p2p::client::forward {

struct ConnectLimits {
  // From the CONNECT answer to the end of the TLS handshake.
  commons::Duration handshake_timeout = std::chrono::seconds(30);
  // TLS handshakes in progress; 0: twice the number of cores.
  size_t max_handshakes = 0;
  // Tunnels open, handshaking or served.
  size_t max_tunnels = 1024;
};

class Proxy {
 public:
  virtual ~Proxy() = default;

  // Whether tunnels carry TLS that the peer ends.
  virtual bool IsDepotrySecure() const = 0;
  // A fresh certificate of the interception CA for `host`, which must be Depotry's host or one of
  // the peer's own names; any other host is refused.
  virtual commons::Result<mitm::PemPair> CreateChildCertificate(std::string_view host) const = 0;
  // The front's CONNECT slot, answering with HandleConnect.
  virtual application::ConnectHandler GetConnectMiddleware() = 0;
  // Answers one CONNECT and hands its tunnel to `front`, which serves it with its router.
  virtual void HandleConnect(platform::http::Request& r, platform::http::ResponseWriter& w,
                             application::HttpServer& front) = 0;
};
using ProxyPtr = std::shared_ptr<Proxy>;

// The proxy over `ca`. A `depotryUrl` that does not parse is logged at panic level
// "couldn't parse depotry url %v" (null then, when the logger does not panic).
ProxyPtr NewProxy(const commons::Context& ctx, commons::log::LoggerPtr logger,
                  p2p::client::config::ServicePtr configService, mitm::ForgeryCaPtr ca,
                  ConnectLimits limits = {});

// The CONNECT slot of the front: loads the interception CA of the certificates folder, or makes
// and writes one, at every start (failures at panic level "%v"), then NewProxy. Null when the
// logger does not panic and a step failed.
application::ConnectHandler NewConnectHandler(const commons::Context& ctx,
                                              p2p::client::config::ServicePtr configService,
                                              commons::log::LoggerPtr logger,
                                              ConnectLimits limits = {});

}  // namespace p2p::client::forward
