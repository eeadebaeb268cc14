// The handler of the download route ("/api/v1/peer/download/*filename", any method).
//
// A GET is served from the peer network: a download token for the file is asked of Depotry over
// the relay with the client's own Authorization (none counts as ""), and the file named by the
// token's path is streamed through the download-and-send service with its whole length in
// Content-Length. Every other method, a GET for a path Depotry does not know (404 on the token),
// and a GET whose token path the sanitiser would change (tracker and peers only know sanitised
// names, so the token could never match one), are passed through to Depotry by the reverse
// proxy: the target is depotryUrl joined with the file path, the client's query is not carried.
//
//   auto generic = NewGenericProxy(configService, downloadSend, authClient, logger, reverse,
//                                  keyService);
//   handlers.generic_proxy = GenericProxyHandler(generic);
//
// The file path is the route parameter sanitised (sanitize_wrapper::Path) without one leading
// "/". A token refusal answers a bare 400 or 401 by its kind, anything else a bare 500; a
// download that fails before any byte a bare 500, after bytes the reply ends short of its
// Content-Length and the connection closes. The request's context is never cancelled, so a
// client that leaves stops neither a relay call nor a download.
//
// Thread safety: no state that changes; any number of requests at once. During a download the
// reply is written only from the download-and-send service's sink task.
#pragma once

#include <memory>

#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/handler/proxy/reverse/reverse_proxy.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/handler/internal_context.h"

namespace p2p::client::handler::proxy::generic {

class GenericProxy {
 public:
  virtual ~GenericProxy() = default;
  // Serves one request of the download route.
  virtual void Serve(p2p::common::handler::InternalContext& c) = 0;
};
using GenericProxyPtr = std::shared_ptr<GenericProxy>;

// The fields in the order the front builds them.
GenericProxyPtr NewGenericProxy(config::ServicePtr configService,
                                peer::download::send::ServicePtr downloadSendService,
                                p2p::common::authentication::PeerAuthServicePtr authClient,
                                commons::log::LoggerPtr logger,
                                reverse::ReverseProxyPtr reverseProxy, key::ServicePtr keyService);

// The route handler that serves through `proxy`.
p2p::common::handler::InternalHandler GenericProxyHandler(GenericProxyPtr proxy);

// The route parameter as a file path: sanitised, one leading "/" off.
std::string FilePath(std::string_view filenameParam);

}  // namespace p2p::client::handler::proxy::generic
