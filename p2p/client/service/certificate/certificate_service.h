// The peer's TLS and token identity, each piece obtained once at start-up:
//
//   auto roots = NewCertificateService(ctx, bearer, config, NewRootCertClientFactory(...));
//   auto tokenCert = NewTokenCertificateProvider(ctx, config, bearer, rootCertStub);  // over TLS
//   auto signing = NewSigningService(ctx, bearer, config, accessWrapper);
//   auto signed = (*signing)->GenerateSignedCertificate(ctx, joinStub);              // after the
//   join
//
// Every request proves knowledge of the join key with a token signed with it, and the replies that
// carry certificates are tokens of the same key, checked before their content is trusted. A failure
// to obtain a piece is logged at panic level (the peer's loggers then end the start-up) and is also
// returned, for loggers that do not stop. All calls are bound to the context given (deadline,
// cancellation) and set no deadline of their own.
//
// Threads: the factories run in the start-up task. The objects they return are read-only
// afterwards and safe from any thread; GenerateSignedCertificate may run from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/os_certificate_provider/os_certificate_provider.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"

namespace p2p::client::certificate {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using RootCertificateClient = tracker_pb::RootCertificateResource::StubInterface;
using RootCertificateClientPtr = std::shared_ptr<RootCertificateClient>;
using PeerJoinClient = tracker_pb::PeerJoinResource::StubInterface;
using p2p::common::os_certificate_provider::CertPool;

// A root-certificate client over a new connection to trackerInitialConnectionUrl: plain text when
// `secure` is false, TLS trusting the system's roots only when true. An error means an unusable
// address: the connection is not waited for.
using RootCertClientFactory = std::function<commons::Result<RootCertificateClientPtr>(bool secure)>;

// The root CA pool: the system's trusted roots plus the access service's root certificate.
class ClientCertificateService {
 public:
  virtual ~ClientCertificateService() = default;
  // Always the same pool, filled before the service was returned.
  virtual const CertPool& GetCertificatePool(const commons::Context& ctx) const = 0;
};
using ClientCertificateServicePtr = std::shared_ptr<ClientCertificateService>;

// Loads the pool: the root certificate from the file `accessRootCertificate` names (standard
// base64 of its DER) or else from the tracker, first over the plain connection, then once more
// over the secure-first one; writes it to "tarvos_access_root.crt" of the certificates folder.
// Checks `joinKey` first.
commons::Result<ClientCertificateServicePtr> NewCertificateService(
    const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
    const config::Service& config, RootCertClientFactory factory);

// The certificate that signs access tokens, for the peer's offline token checks.
class TokenCertificateProvider {
 public:
  virtual ~TokenCertificateProvider() = default;
  // The certificate's DER bytes.
  virtual const std::string& Get() const = 0;
};
using TokenCertificateProviderPtr = std::shared_ptr<TokenCertificateProvider>;

// Fetches the token certificate over `client` (the TLS connection to trackerUrl).
commons::Result<TokenCertificateProviderPtr> NewTokenCertificateProvider(
    const commons::Context& ctx, const config::Service& config,
    const p2p::common::LoggerBearer& bearer, RootCertificateClient& client);

struct SignedCertificate {
  std::string Certificate;  // the "ext" claim as received: standard base64 of the PEM certificate
  std::string PrivateKey;   // the new RSA key, PKCS #1 DER
};

class SigningService {
 public:
  virtual ~SigningService() = default;
  // A new RSA key whose public half the tracker has had signed for the host of selfGrpcAddress.
  virtual commons::Result<SignedCertificate> GenerateSignedCertificate(const commons::Context& ctx,
                                                                       PeerJoinClient& client) = 0;
};
using SigningServicePtr = std::shared_ptr<SigningService>;

// `access` verifies the reply offline (its permission-less token service).
SigningServicePtr NewSigningService(const commons::Context& ctx,
                                    const p2p::common::LoggerBearer& bearer,
                                    const config::Service& config,
                                    p2p::common::access_wrapper::AccessWrapperPtr access);

}  // namespace p2p::client::certificate
