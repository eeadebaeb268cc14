#include "p2p/tracker/application/grpc_server.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include <grpcpp/support/server_interceptor.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "commons/base/duration.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/join/find_ip.h"
#include "p2p/common/rpc/message_size.h"

namespace p2p::tracker::application {
namespace {

namespace gx = grpc::experimental;

class LogInterceptor final : public gx::Interceptor {
 public:
  LogInterceptor(gx::ServerRpcInfo* info, commons::log::LoggerPtr logger)
      : info_(info), logger_(std::move(logger)), start_(std::chrono::steady_clock::now()) {}

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      const bool unary = info_->type() == gx::ServerRpcInfo::Type::UNARY;
      logger_->Infofc(commons::Context::Background(), "[grpc][%s][%s][%s][%d]",
                      unary ? "unary" : "stream",
                      commons::FormatDuration(std::chrono::steady_clock::now() - start_),
                      std::string(info_->method()), static_cast<int>(status.error_code()));
    }
    methods->Proceed();
  }

 private:
  gx::ServerRpcInfo* info_;
  commons::log::LoggerPtr logger_;
  std::chrono::steady_clock::time_point start_;
};

class LogInterceptorFactory final : public gx::ServerInterceptorFactoryInterface {
 public:
  explicit LogInterceptorFactory(commons::log::LoggerPtr logger) : logger_(std::move(logger)) {}
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo* info) override {
    return new LogInterceptor(info, logger_);
  }

 private:
  commons::log::LoggerPtr logger_;
};

constexpr int kIdleCallThreads = 32;

// ":<port>" is every interface; gRPC wants a host.
std::string BindAddress(const std::string& address) {
  return address.starts_with(":") ? "[::]" + address : address;
}

// Builds, binds and starts; a refused address is a panic.
std::shared_ptr<grpc::Server> BuildAndListen(commons::log::Logger& logger,
                                             grpc::ServerBuilder& builder,
                                             const RegisterFunc& registerServices,
                                             const std::string& address,
                                             const ServerOptions& options,
                                             std::shared_ptr<grpc::ServerCredentials> credentials) {
  p2p::common::rpc::ApplyMessageSizeLimit(builder, options.maximumMessageSizeMb);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC ends a call's thread when more than this many others wait for calls, and starts one
  // when none does: at its default of 2, every burst of calls made and ended threads, which
  // cost more than the calls. Waiting threads are cheap; the number of threads stays unbounded.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kIdleCallThreads);
  if (registerServices) registerServices(builder);
  int selected = 0;
  builder.AddListeningPort(BindAddress(address),
                           credentials ? std::move(credentials) : grpc::InsecureServerCredentials(),
                           &selected);
  std::shared_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) {
    logger.Panicfc(commons::Context::Background(), "Failed to listen: %+v, Cause: %+v", address,
                   commons::Errorf("cannot bind %s", address));
  }
  return server;
}

RegisterFunc RegisterAll(std::vector<std::shared_ptr<grpc::Service>> services) {
  return [services = std::move(services)](grpc::ServerBuilder& builder) {
    for (const auto& service : services) {
      if (service) builder.RegisterService(service.get());
    }
  };
}

// The services stay alive as long as the server: the stop function holds both.
p2p::common::application::Closer StopNow(std::shared_ptr<grpc::Server> server,
                                         RegisterFunc services) {
  return [server = std::move(server), services = std::move(services)](const commons::Context&) {
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  };
}

std::string StandardLines(std::string_view base64) {
  std::string out;
  for (size_t i = 0; i < base64.size(); i += 64) {
    out.append(base64.substr(i, 64));
    out.push_back('\n');
  }
  return out;
}

// The certificate and key parse and belong together.
commons::Status CheckKeyPair(const std::string& certPem, const std::string& keyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) return commons::Unexpected(commons::Errorf("the certificate is no PEM certificate"));
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  if (!key) return commons::Unexpected(commons::Errorf("the private key does not parse"));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return commons::Unexpected(
        commons::Errorf("private key does not match public key of the certificate"));
  }
  return {};
}

}  // namespace

std::string PemBlock(std::string_view label, std::string_view der) {
  return commons::Sprintf("-----BEGIN %s-----\n", label) +
         StandardLines(commons::crypto::primitives::Base64StdEncode(der)) +
         commons::Sprintf("-----END %s-----\n", label);
}

std::unique_ptr<gx::ServerInterceptorFactoryInterface> NewLogInterceptorFactory(
    commons::log::LoggerPtr logger) {
  return std::make_unique<LogInterceptorFactory>(std::move(logger));
}

std::shared_ptr<grpc::Server> StartGrpcServer(const commons::Context& ctx,
                                              const p2p::common::LoggerBearer& bearer,
                                              const RegisterFunc& registerServices,
                                              const std::string& address,
                                              const ServerOptions& options) {
  auto logger = bearer.GetLogger("grpc");
  grpc::ServerBuilder builder;
  std::vector<std::unique_ptr<gx::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewLogInterceptorFactory(logger));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  auto server = BuildAndListen(*logger, builder, registerServices, address, options, nullptr);
  logger->Infofc(ctx, "Starting on %s", address);
  return server;
}

std::vector<std::shared_ptr<grpc::Service>> SecureServerServices(
    std::shared_ptr<grpc::Service> provider, const InitAppBundle& bundle) {
  std::vector<std::shared_ptr<grpc::Service>> services;
  for (auto& service : {bundle.rootcertHandler, bundle.peerHandler, bundle.trackerPeerHandler,
                        std::move(provider), bundle.joinHandler, bundle.usageHandler,
                        bundle.proxyHandler}) {
    if (service) services.push_back(service);
  }
  return services;
}

RegisterFunc ConfigureSecureServer(std::shared_ptr<grpc::Service> provider,
                                   const InitAppBundle& bundle) {
  return RegisterAll(SecureServerServices(std::move(provider), bundle));
}

CloseList ConfigureGrpcLocalServer(const commons::Context& ctx,
                                   const p2p::tracker::config::TrackerConfig& config,
                                   const p2p::common::LoggerBearer& bearer,
                                   std::shared_ptr<grpc::Service> provider,
                                   const InitAppBundle& bundle, const ServerOptions& options,
                                   CloseList closeList) {
  auto logger = bearer.GetLogger("localhost-grpc");
  const std::string address = commons::Sprintf("localhost:%d", config.GetInternalPort());
  grpc::ServerBuilder builder;
  RegisterFunc registration = ConfigureSecureServer(std::move(provider), bundle);
  auto server = BuildAndListen(*logger, builder, registration, address, options, nullptr);
  logger->Infofc(ctx, "Starting on %s", address);
  closeList.push_back(StopNow(std::move(server), std::move(registration)));
  return closeList;
}

CloseList ConfigureGrpcInsecureServer(const commons::Context& ctx,
                                      const p2p::tracker::config::TrackerConfig& config,
                                      const p2p::common::LoggerBearer& bearer,
                                      const InitAppBundle& bundle, const ServerOptions& options,
                                      CloseList closeList) {
  RegisterFunc registration = RegisterAll({bundle.rootcertHandler});
  auto server = StartGrpcServer(ctx, bearer, registration,
                                commons::Sprintf(":%d", config.GetInsecurePort()), options);
  closeList.push_back(StopNow(std::move(server), std::move(registration)));
  return closeList;
}

CloseList ConfigureGrpcSecureServer(const commons::Context& ctx,
                                    const p2p::tracker::config::TrackerConfig& config,
                                    const p2p::common::LoggerBearer& bearer,
                                    p2p::common::access_wrapper::AccessWrapper& access,
                                    std::shared_ptr<grpc::Service> provider,
                                    const InitAppBundle& bundle, const ServerOptions& options,
                                    CloseList closeList) {
  auto logger = bearer.GetLogger("ssl-logger");
  const std::string address = commons::Sprintf(":%d", config.GetPort());
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (!config.GetForceInsecureServer()) {
    credentials = GetSecuredServerOptions(ctx, *logger, config.GetSelfAddress(), access);
  }
  grpc::ServerBuilder builder;
  RegisterFunc registration = ConfigureSecureServer(std::move(provider), bundle);
  auto server =
      BuildAndListen(*logger, builder, registration, address, options, std::move(credentials));
  logger->Infofc(ctx, "Starting on %s", address);
  closeList.push_back(StopNow(std::move(server), std::move(registration)));
  return closeList;
}

std::shared_ptr<grpc::ServerCredentials> GetSecuredServerOptions(
    const commons::Context& ctx, commons::log::Logger& logger, const std::string& selfAddress,
    p2p::common::access_wrapper::AccessWrapper& access) {
  logger.Infofc(ctx, "Setting up secure server");
  const std::string subject = p2p::common::join::RetrieveHostFromAddress(selfAddress);
  auto certificates = access.GetCertificateService();
  if (!certificates) {
    logger.Panicfc(ctx, "Failed to generate tls key pair %+v",
                   commons::Errorf("the access client has no certificate service"));
  }
  auto pair = certificates->GenerateTlsKeyPair(ctx);
  if (!pair) logger.Panicfc(ctx, "Failed to generate tls key pair %+v", pair.error());
  // The key is PKCS #1: under the plain "PRIVATE KEY" label TLS libraries read PKCS #8 and refuse
  // it.
  const std::string keyPem = PemBlock("RSA PRIVATE KEY", pair->PrivateKey);
  auto signedCert = certificates->CreateSignedCertificate(
      ctx, {commons::crypto::primitives::Base64StdEncode(pair->PublicKey), subject});
  if (!signedCert) {
    logger.Panicfc(ctx, "Failed to create signed certificate %+v", signedCert.error());
  }
  auto certPem = commons::crypto::primitives::Base64StdDecode(signedCert->SignedCertificate);
  if (!certPem) logger.Panicfc(ctx, "Failed to decode certificate %+v", certPem.error());
  if (auto checked = CheckKeyPair(*certPem, keyPem); !checked) {
    logger.Panicfc(ctx, "Failed to create x509 certificate %+v", checked.error());
  }
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  ssl.pem_key_cert_pairs.push_back({keyPem, *certPem});
  return grpc::SslServerCredentials(ssl);
}

}  // namespace p2p::tracker::application
