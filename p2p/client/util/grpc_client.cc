#include "p2p/client/util/grpc_client.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "commons/base/format.h"
#include "p2p/common/os_certificate_provider/os_certificate_provider.h"
#include "p2p/common/rpc/message_size.h"

namespace p2p::client::util {
namespace {

// Refuses what gRPC would turn into a channel that never connects: no text, or no host before the
// port.
commons::Status CheckTarget(std::string_view address) {
  if (address.empty()) return commons::Unexpected(commons::Errorf("empty target address"));
  std::string_view host = address;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) {
    host = host.substr(scheme + 3);
  }
  if (host.empty() || host.front() == ':') {
    return commons::Unexpected(commons::Errorf("no host in target address %q", address));
  }
  return {};
}

commons::Error DialError(const commons::Error& cause) {
  return commons::Errorf("%s", commons::Sprintf("failed to establish grpc connection %+v", cause));
}

}  // namespace

std::shared_ptr<grpc::ChannelCredentials> NewTlsCredentials(const std::string& pemRoots) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = pemRoots;
  return grpc::SslCredentials(tls);
}

commons::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsClientWith(
    std::string_view address, std::shared_ptr<grpc::ChannelCredentials> credentials,
    int64_t maximumMessageSizeMb, commons::Duration idle) {
  if (auto s = CheckTarget(address); !s) return commons::Unexpected(DialError(s.error()));
  grpc::ChannelArguments args;
  p2p::common::rpc::ApplyMessageSizeLimit(args, maximumMessageSizeMb);
  if (idle > commons::Duration::zero()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
    args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS,
                static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max())));
  }
  auto channel = grpc::CreateCustomChannel(std::string(address), std::move(credentials), args);
  if (!channel) {
    return commons::Unexpected(DialError(commons::Errorf("no channel for %s", address)));
  }
  return channel;
}

commons::Result<std::shared_ptr<grpc::Channel>> InitGrpcTlsClient(
    const commons::Context& ctx, const config::Service& config,
    const certificate::ClientCertificateService& certificates, std::string_view address) {
  if (auto s = CheckTarget(address); !s) return commons::Unexpected(DialError(s.error()));
  return InitGrpcTlsClientWith(address,
                               NewTlsCredentials(certificates.GetCertificatePool(ctx).PemRoots()),
                               config.GetConfig()->GetMaximumMessageSizeMb());
}

commons::Result<std::shared_ptr<grpc::Channel>> InitInitialInsecureTrackerGrpcClient(
    const commons::Context& ctx, commons::log::Logger& logger,
    const config::static_config::ClientConfig& config, bool secure) {
  const std::string address = config.GetTrackerInitialConnectionUrl();
  if (auto s = CheckTarget(address); !s) return commons::Unexpected(DialError(s.error()));
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (secure) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = p2p::common::os_certificate_provider::InitOsPool(ctx, logger).PemRoots();
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateChannel(address, credentials);
  if (!channel) {
    return commons::Unexpected(DialError(commons::Errorf("no channel for %s", address)));
  }
  return channel;
}

certificate::RootCertClientFactory NewRootCertClientFactory(
    const commons::Context& ctx, commons::log::LoggerPtr logger,
    config::static_config::ClientConfigPtr config) {
  return [ctx, logger = std::move(logger), config = std::move(config)](
             bool secure) -> commons::Result<certificate::RootCertificateClientPtr> {
    auto channel = InitInitialInsecureTrackerGrpcClient(ctx, *logger, *config, secure);
    if (!channel) return commons::Unexpected(channel.error());
    return std::shared_ptr<certificate::RootCertificateClient>(
        certificate::tracker_pb::RootCertificateResource::NewStub(*channel));
  };
}

}  // namespace p2p::client::util
