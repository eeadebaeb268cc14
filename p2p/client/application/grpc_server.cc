#include "p2p/client/application/grpc_server.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "commons/base/format.h"
#include "p2p/client/service/certificate/identity_files.h"

namespace p2p::client::application {
namespace {

using commons::Result;
using commons::Unexpected;

template <class... Args>
tl::unexpected<commons::Error> PanicLine(const commons::Context& ctx, commons::log::Logger& logger,
                                         std::string_view format, const Args&... args) {
  std::string text = commons::Sprintf(format, args...);
  logger.Panicfc(ctx, "%s", text);
  return Unexpected(commons::Errorf("%s", text));
}

// gRPC accepts any PEM texts here and fails only at the first handshake; a pair that does not
// match must stop the start instead.
commons::Status CheckKeyPair(const std::string& certificatePem, const std::string& keyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certificatePem.data(), int(certificatePem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Unexpected(commons::Errorf("the certificate is no PEM X.509 certificate"));
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPem.data(), int(keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Unexpected(commons::Errorf("the key is no PEM private key"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Unexpected(commons::Errorf("the private key does not match the certificate"));
  }
  return {};
}

class PeerGrpcServerImpl final : public PeerGrpcServer {
 public:
  explicit PeerGrpcServerImpl(std::shared_ptr<grpc::ServerCredentials> credentials)
      : credentials_(std::move(credentials)) {}

  ~PeerGrpcServerImpl() override { Stop(); }

  commons::Status RegisterService(std::shared_ptr<grpc::Service> service) override {
    std::lock_guard lock(mu_);
    if (state_ != State::kCollecting) {
      return Unexpected(commons::Errorf(commons::kinds::kFailedPrecondition,
                                        "a service cannot be added to a server that has started"));
    }
    if (!service)
      return Unexpected(commons::Errorf(commons::kinds::kInvalidArgument, "no service"));
    services_.push_back(std::move(service));
    return {};
  }

  int Port() const override {
    std::lock_guard lock(mu_);
    return port_;
  }

  commons::Status Start(const std::string& address) override {
    std::lock_guard lock(mu_);
    if (state_ != State::kCollecting) {
      return Unexpected(commons::Errorf(commons::kinds::kFailedPrecondition,
                                        "the server has already been started or stopped"));
    }
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(address, credentials_, &port);
    // gRPC shares a port with other processes by default: a second peer on the same port would
    // start without notice and take half of the connections.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    for (const auto& service : services_) builder.RegisterService(service.get());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
      return Unexpected(commons::Errorf("could not open a TCP listener on %s", address));
    }
    server_ = std::move(server);
    port_ = port;
    state_ = State::kServing;
    return {};
  }

  void Stop() override {
    std::unique_ptr<grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      state_ = State::kStopped;
      server = std::move(server_);
    }
    if (!server) return;
    // A deadline of now: no grace period, every call in progress is cancelled at once.
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }

 private:
  enum class State { kCollecting, kServing, kStopped };

  const std::shared_ptr<grpc::ServerCredentials> credentials_;
  mutable std::mutex mu_;
  State state_ = State::kCollecting;
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace

Result<PeerGrpcServerPtr> InitGrpcSecureServerForPeer(
    const commons::Context& ctx, commons::log::Logger& logger, certificate::SigningService& signing,
    certificate::PeerJoinClient& joinClient, const std::string& certificatesFolder,
    const RegisterServicesFunc& registerServices) {
  logger.Infofc(ctx, "Setting up secure server");
  auto signedCert = signing.GenerateSignedCertificate(ctx, joinClient);
  if (!signedCert) {
    return PanicLine(ctx, logger, "Failed to generate certificate %+v", signedCert.error());
  }
  auto certificatePem = certificate::DecodeSignedCertificate(signedCert->Certificate);
  if (!certificatePem) {
    return PanicLine(ctx, logger, "Failed to decode certificate %+v", certificatePem.error());
  }
  // The folder normally exists (the certificate service made it); a missing one is made as it
  // would have been, and a folder that cannot be made fails as the write.
  commons::Status written = certificate::EnsureCertificatesFolder(certificatesFolder);
  if (written) {
    written = certificate::WriteIdentityFile(ctx, certificatesFolder,
                                             certificate::kPeerCertificateFile, *certificatePem);
  }
  if (!written) {
    return PanicLine(ctx, logger, "Failed to write proxy certificate %v", written.error());
  }
  auto keyPem = certificate::PrivateKeyPkcs8Pem(signedCert->PrivateKey);
  if (keyPem) {
    written =
        certificate::WriteIdentityFile(ctx, certificatesFolder, certificate::kPeerKeyFile, *keyPem);
  } else {
    written = Unexpected(keyPem.error());
  }
  if (!written) return PanicLine(ctx, logger, "Failed to write proxy key %v", written.error());
  if (auto pair = CheckKeyPair(*certificatePem, *keyPem); !pair) {
    return PanicLine(ctx, logger, "Failed to encode certificate to pem format %+v", pair.error());
  }

  grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  tls.pem_key_cert_pairs.push_back({*keyPem, *certificatePem});
  auto server = std::make_unique<PeerGrpcServerImpl>(grpc::SslServerCredentials(tls));
  if (registerServices) registerServices(*server);
  return PeerGrpcServerPtr(std::move(server));
}

Result<std::string> ListenAddress(std::string_view selfGrpcAddress) {
  const std::string address(selfGrpcAddress);
  const size_t first = address.find(':');
  if (first == std::string::npos) return address;
  if (address.starts_with('[')) {
    const size_t close = address.find("]:");
    const std::string port = close == std::string::npos ? "" : address.substr(close + 2);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      return Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                        "the IPv6 address %q names no port", address));
    }
    return "[::]:" + port;
  }
  if (address.find(':', first + 1) != std::string::npos) {
    return Unexpected(commons::Errorf(
        commons::kinds::kInvalidArgument,
        "the IPv6 address %q names no port: write it in brackets with its port, [host]:port",
        address));
  }
  const std::string port = address.substr(first + 1);
  if (port.empty()) {
    return Unexpected(
        commons::Errorf(commons::kinds::kInvalidArgument, "the address %q names no port", address));
  }
  return "0.0.0.0:" + port;
}

commons::Status ServeGrpcServer(const commons::Context& ctx, commons::log::Logger& logger,
                                std::string_view selfGrpcAddress, PeerGrpcServer& server) {
  auto address = ListenAddress(selfGrpcAddress);
  if (!address) {
    return PanicLine(ctx, logger, "Failed to listen: %+v, Cause: %+v", selfGrpcAddress,
                     address.error());
  }
  // gRPC serves on threads of its own once started; no error of serving surfaces later, so there
  // is no serving task to watch.
  if (auto s = server.Start(*address); !s) {
    return PanicLine(ctx, logger, "Failed to listen: %+v, Cause: %+v", *address, s.error());
  }
  return {};
}

}  // namespace p2p::client::application
