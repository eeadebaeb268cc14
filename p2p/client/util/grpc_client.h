// The peer's gRPC connections to the tracker and to other peers.
//
//   auto channel = InitGrpcTlsClient(ctx, config, *certificates, "tracker.example:8086");
//   auto factory = NewRootCertClientFactory(ctx, logger, staticConfig);   // for the root CA pool
//
// InitGrpcTlsClient trusts the peer network's root CA pool, takes the server's name from the
// address, sends no client certificate and applies the message-size limit `maximumMessageSizeMb`
// in both directions. Dialling does not wait: the channel connects in the background (again after
// a failure) with no keep-alive and no retry policy of its own, so an unreachable address shows as
// a failing call. Bind each call to its context with access_client::rpc::PrepareClientContext.
//
// Thread safety: any function from any thread; a channel is shared by all calls made on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/global/config/static/static_config.h"
#include "p2p/client/service/certificate/certificate_service.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace p2p::client::util {

// A TLS channel to `address`; an address that names no host fails with "failed to establish grpc
// connection %+v".
commons::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsClient(
    const commons::Context& ctx, const config::Service& config,
    const certificate::ClientCertificateService& certificates, std::string_view address);

// The TLS credentials that trust `pemRoots` (PEM blocks); making them parses every root, so a
// caller that dials often makes them once.
std::shared_ptr<grpc::ChannelCredentials> NewTlsCredentials(const std::string& pemRoots);

// InitGrpcTlsClient over credentials made beforehand. `idle`, when above zero, lets gRPC close the
// connection of a channel that had no call for that long; the next call connects again.
commons::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsClientWith(
    std::string_view address, std::shared_ptr<grpc::ChannelCredentials> credentials,
    int64_t maximumMessageSizeMb, commons::Duration idle = {});

// A channel to trackerInitialConnectionUrl: TLS trusting the system's roots only when `secure`,
// plain text otherwise.
commons::Result<std::shared_ptr<grpc::Channel>> InitInitialInsecureTrackerGrpcClient(
    const commons::Context& ctx, commons::log::Logger& logger,
    const config::static_config::ClientConfig& config, bool secure);

// The certificate service's root-certificate clients, over InitInitialInsecureTrackerGrpcClient.
// The factory keeps the logger and the configuration; a call makes a new connection, which lives
// as long as the client.
certificate::RootCertClientFactory NewRootCertClientFactory(
    const commons::Context& ctx, commons::log::LoggerPtr logger,
    config::static_config::ClientConfigPtr config);

}  // namespace p2p::client::util
