// The handlers of a peer's join: PeerJoinResource (its address as the tracker sees it, its work
// token, its signed TLS certificate) and RootCertificateResource (the access service's CA and
// token-signing certificates inside tokens signed with the join key; also served on the plain
// listener, before a peer can check TLS). Every node answers these calls itself: the join key
// they need is read from the platform configuration store that all nodes share.
//
//   auto join = NewPeerJoinHandler(ctx, bearer, joinService, certificateService, haService);
//   auto roots = NewRootCertificateResourceServer(ctx, config, bearer, certificateService,
//   haService); builder.RegisterService(join.get());
//
// A failure reaches the caller through ToGrpcStatus: errors of a general kind keep their code
// (an approve token whose times do not hold is UNAUTHENTICATED, an empty join key
// INVALID_ARGUMENT), any other is UNKNOWN with its text. Both log as "join-handler".
//
// Thread safety: no per-call state; the handlers serve concurrent calls on all listeners.
#pragma once

#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/certificate_service.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "p2p/tracker/service/join_service.h"

namespace grpc {
class Service;
}

namespace p2p::tracker::handler {

// The HMAC key of tokens signed with the stored join key (the key that signs them).
commons::Result<std::string> GetPaddedJoinKey(const commons::Context& ctx,
                                              p2p::tracker::service::ha::HaService& haService);

// PeerJoinResource: FindIp, ExchangeAuth, SignCertificate.
std::shared_ptr<grpc::Service> NewPeerJoinHandler(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    p2p::tracker::service::JoinServicePtr joinService,
    p2p::tracker::service::CertificateServicePtr certificateService,
    p2p::tracker::service::ha::HaServicePtr haService);

// RootCertificateResource: GetRootCertificate, GetTokensCertificate.
std::shared_ptr<grpc::Service> NewRootCertificateResourceServer(
    const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
    const p2p::common::LoggerBearer& bearer,
    p2p::tracker::service::CertificateServicePtr certificateService,
    p2p::tracker::service::ha::HaServicePtr haService);

}  // namespace p2p::tracker::handler
