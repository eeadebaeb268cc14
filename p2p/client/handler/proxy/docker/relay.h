// What the docker proxy asks of the reverse proxy: relayed exchanges with Depotry over the
// tracker's request relay, and the copy of a relayed answer to the client (redirects pointed at
// the peer, each header with its first value only).
//
// Implementations must allow concurrent calls; the docker proxy holds one for its lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/http/header/header.h"
#include "p2p/client/handler/proxy/reverse/reverse_proxy.h"
#include "p2p/common/authentication/depotry_client.h"
#include "p2p/common/handler/internal_context.h"
#include "platform/http/response_writer.h"

namespace p2p::client::handler::proxy::docker {

class ReverseProxyPort {
 public:
  virtual ~ReverseProxyPort() = default;
  // Sets the override base header in `headers` and relays the exchange; a failed relay is the
  // error with status 500 and nothing else.
  virtual p2p::common::authentication::DepotryReply DoRequest(
      p2p::common::handler::InternalContext& ctx, std::string_view method, std::string body,
      commons::http::header::Header& headers, std::string_view requestUri) = 0;
  // Relays the current request (its method, headers and whole body) to `requestUri` and answers
  // the client with WriteResponse.
  virtual void ProxyRequest(p2p::common::handler::InternalContext& ctx,
                            std::string_view requestUri) = 0;
  virtual void WriteResponse(p2p::common::handler::InternalContext& ctx,
                             platform::http::ResponseWriter& writer,
                             const commons::http::header::Header& headers, std::string_view body,
                             int32_t status) = 0;
};
using ReverseProxyPortPtr = std::shared_ptr<ReverseProxyPort>;

// The port served by the peer's reverse proxy, which the download route shares.
ReverseProxyPortPtr NewReverseProxyPort(reverse::ReverseProxyPtr reverseProxy);

}  // namespace p2p::client::handler::proxy::docker
