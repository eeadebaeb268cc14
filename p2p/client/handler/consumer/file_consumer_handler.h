// The server side of ConsumerResource: Download streams a whole file to a program that holds a
// download token for it, one message per piece, fetched through the download-and-send service
// with the caller's own token.
//
//   auto consumer = NewFileConsumerResource(ctx, bearer, downloadSend, keys, auth);
//   server.RegisterService(std::move(consumer));     // the peer's TLS server
//
// Before any download: the request's file name is sanitised, the "user-auth" token is read from
// the call's metadata ("error when extracting context metadata" without one) and checked against
// that name; a refusal ends the call with the check's error. The download then carries
// "system-auth" (the peer's token), "user-auth" (the caller's, which the serving peers check
// again) and the package type "Generic". An error of the service ends the call with its text and
// the code of its kind; a target that the engine refuses (invalid argument, anywhere along the
// error's causes) ends it with INVALID_ARGUMENT.
//
// Streaming: the handler runs on gRPC's callback API. The download runs on a task of its own per
// call, and each piece is written from the service's sink task, one write in flight at a time, so
// a slow consumer holds none of gRPC's threads and is held back by gRPC's flow control; the
// service's queue of pieces per requester keeps it from holding back other requesters of the
// file. A cancelled call ends the download's context at once.
//
// Thread safety: any number of calls at once; the server object may be destroyed while a call's
// task still ends (the task holds what it uses).
#pragma once

#include <memory>

#include "commons/base/context.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/common/authentication/auth_service.h"
#include "p2p/common/logging/logging.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace p2p::client::handler::consumer {

// The client address of a call whose peer has no network address.
inline constexpr std::string_view kUnknownRpcClient = "unknown-rpc-client";

using ConsumerResourceServer = grpc::Service;

// Takes the logger "file_handler" from the bearer.
std::unique_ptr<ConsumerResourceServer> NewFileConsumerResource(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    peer::download::send::ServicePtr downloadSendService, key::ServicePtr keyService,
    p2p::common::authentication::CommonAuthServicePtr authService);

}  // namespace p2p::client::handler::consumer
