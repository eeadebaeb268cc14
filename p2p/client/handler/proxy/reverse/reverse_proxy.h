// The pass-through to Depotry: the client's request (method, target, headers, body) goes whole
// over the tracker's request relay, and Depotry's answer comes back whole and is copied to the
// client, with redirects pointed at the peer. The peer never connects to Depotry itself.
//
//   auto reverse = NewReverseProxy(logger, forwarder, configService);
//   reverse->ProxyRequest(c);                           // the request as it came
//   reverse->ProxyRequestTo(c, "/depotry/libs/a.bin");  // another target, no query
//
// Every relayed request carries X-Tarvos-Override-Base-Url, the peer's own HTTP base
// (OverrideBaseUrl), in place of any value the client sent, so that the URLs Depotry builds in
// its answers lead to the peer. Framing headers never cross the relay (the forwarder drops them
// both ways); the answer to the client is framed from the held body, except that a reply to HEAD
// and a 304 keep Depotry's Content-Length.
//
// Failures are answered with a bare status: 500 when the body cannot be read, the relay fails or
// Depotry's Location does not parse. Depotry's own error answers are copied like any other.
// Bodies both ways are held whole in memory (the relay carries each as one message).
//
// Thread safety: no state that changes; any number of requests at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/http/header/header.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/handler/internal_context.h"
#include "platform/http/response_writer.h"

namespace p2p::client::handler::proxy::reverse {

inline constexpr std::string_view kOverrideBaseUrlHeader = "X-Tarvos-Override-Base-Url";

class ReverseProxy {
 public:
  virtual ~ReverseProxy() = default;

  // Sets the override header in `headers` (the caller's map) and relays the request; a relay
  // failure gives the error, status 500, no body and no headers.
  virtual p2p::common::authentication::DepotryReply DoRequest(
      const commons::Context& ctx, std::string_view method, std::string body,
      commons::http::header::Header& headers, std::string_view requestUri) = 0;

  // Passes the current request through to Depotry and answers the client. The target is the
  // request's path as sent, followed by "?" and the query when there is one.
  virtual void ProxyRequest(p2p::common::handler::InternalContext& c) = 0;
  // The same with `requestUri` (path and query below Depotry's host) as the target.
  virtual void ProxyRequestTo(p2p::common::handler::InternalContext& c,
                              std::string_view requestUri) = 0;

  // Writes a relayed answer: the Location rule, the status, each header under its canonical
  // name with its first value only, the body.
  virtual void WriteResponse(p2p::common::handler::InternalContext& c,
                             platform::http::ResponseWriter& w,
                             const commons::http::header::Header& headers, std::string_view body,
                             int32_t status) = 0;
};
using ReverseProxyPtr = std::shared_ptr<ReverseProxy>;

// `depoClient` is the Depotry client over the tracker's relay (NewHttpForwarder).
ReverseProxyPtr NewReverseProxy(commons::log::LoggerPtr logger,
                                p2p::common::authentication::ClientPtr depoClient,
                                config::ServicePtr configService);

// The front's own scheme: "http" when `http` is set, else "https".
std::string FrontScheme(const config::ClientConfig& config);

// The value of the override header: selfHttpAddress as it stands when it names a scheme (it
// begins with "http"); otherwise with the front's scheme in front. With `http` set this is
// AppendHttp(selfHttpAddress).
std::string OverrideBaseUrl(const config::ClientConfig& config);

// What the client gets for Depotry's Location: relative ones, and absolute ones on Depotry's
// host (of depotryUrl) or on the override base's host, are moved to the peer's host
// (selfHttpAddress without its scheme), an absolute one also to the front's scheme; others stay
// as they are. An error when the value does not parse as a URL reference.
commons::Result<std::string> RewriteLocation(std::string_view location,
                                             const config::ClientConfig& config);

// Answers `status` with no body (Content-Length: 0) unless the reply has begun.
void AnswerBareStatus(platform::http::ResponseWriter& w, int status);

}  // namespace p2p::client::handler::proxy::reverse
