// The certificate service: has the access service sign a peer's TLS certificate and hands it back
// inside an access token, and hands the access service's CA and token-signing certificates to
// peers inside answer tokens signed with the join key (p2p/common/join/root_certificate.h), so
// that a peer that knows the join key can trust them.
//
//   auto certs = NewCertificateService(ctx, bearer, access);
//   auto token = certs->GenerateCertificate(ctx, publicKeyBase64, "peer1.local");
//   auto answer = certs->GetRootCertificate(ctx, storedJoinKeyText);
//
// The answer token's "public_key" is the certificate text as the access service serves it
// (standard base64 of the DER); a text that does not decode as such fails the call. Its "exp"
// lies kAnswerTokenLifetime after its "iat" (milliseconds).
//
// Errors are values; an access wrapper without a certificate or token service (the lean
// tracker's) makes the operations that need it fail, never crash.
//
// Thread safety: keeps no per-call state; any number of calls at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/logging/logging.h"

namespace p2p::tracker::service {

class CertificateService {
 public:
  virtual ~CertificateService() = default;
  // The access token for "peer/<subject>" (scope one empty entry, 30 s) whose "ext" carries the
  // certificate the access service signed for the public key (standard base64 of its DER).
  virtual commons::Result<std::string> GenerateCertificate(const commons::Context& ctx,
                                                           std::string_view publicKey,
                                                           std::string_view subject) = 0;
  // The answer token over the CA certificate, resp. the token-signing certificate, signed with
  // the join key text.
  virtual commons::Result<std::string> GetRootCertificate(const commons::Context& ctx,
                                                          std::string_view joinKey) = 0;
  virtual commons::Result<std::string> GetTokensRootCertificate(const commons::Context& ctx,
                                                                std::string_view joinKey) = 0;
};
using CertificateServicePtr = std::shared_ptr<CertificateService>;

// Which certificate a root-certificate call hands out: GetRootCertificate or
// GetTokensRootCertificate of a certificate service.
using CertificateProvider = std::function<commons::Result<std::string>(const commons::Context& ctx,
                                                                       std::string_view joinKey)>;

using MillisClock = std::function<int64_t()>;

// Logger "certificate-service"; `ctx` is the tracker's, used for the service's own log lines.
// `now` (UTC milliseconds) defaults to the system clock.
CertificateServicePtr NewCertificateService(const commons::Context& ctx,
                                            const p2p::common::LoggerBearer& bearer,
                                            p2p::common::access_wrapper::AccessWrapperPtr access,
                                            MillisClock now = {});

}  // namespace p2p::tracker::service
