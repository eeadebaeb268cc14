// The request relay ("com.tarvos.p2p.v1.common.Resource"): a peer passes one HTTP request,
// typically a client's download-token request with the client's own Authorization, to Depotry
// through the tracker, and gets Depotry's answer whole.
//
//   auto relay = NewProxy(depotryClient);
//   builder.RegisterService(relay.get());
//
// The relay checks no token: Depotry judges the request by the headers it carries, and peers send
// no system token on these calls. What it guards is the request: the Depotry client sends only to
// Depotry's own scheme, host and port, takes `uri` only as a path and query (one without a
// leading "/" fails without a request) and drops the framing headers both ways. So the port that
// serves it should be reachable only by the installation's peers.
//
// Any Depotry status is a success, replied with its status, headers and whole body; a request
// that cannot be built, sent or read fails the call (UNKNOWN with the error's text).
//
// Thread safety: no state of its own; the Depotry client serves concurrent calls.
#pragma once

#include <memory>

#include "p2p/common/authentication/depotry_client.h"

namespace grpc {
class Service;
}

namespace p2p::tracker::handler {

std::shared_ptr<grpc::Service> NewProxy(p2p::common::authentication::ClientPtr depotry);

}  // namespace p2p::tracker::handler
