// The narrow view of an access client that the tracker and the lean tracker use, and the peer's
// offline access client behind it.
//
//   auto access = InitAccessClient(tokenCertificateDer, config, logger);   // the peer
//   auto checks = NewCommonAuthService(bearer, VerifierOf((*access)->GetPermissionLessTokenService()));
//
// The tracker wraps ferrant's router-mode client, the peer its offline client, a lean tracker a
// client of its own; each getter may answer null where the client has no such service.
//
// The offline client verifies tokens against the token certificate's key alone, with the
// revocable-expiry threshold of 21600 seconds and without ever asking the access service: a
// token with a bad signature, another audience, no expiry, a lifetime of 6 hours or more, or the
// revocable flag is refused.
//
// Thread safety: the wrapper keeps no mutable state and serves concurrent callers.
// InitAccessClient replaces the access client library's process-wide logger: call it once at
// start-up, before any access-client service is created.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/client/facade/access_client.h"
#include "access/client/tokens/certificate_service.h"
#include "access/client/tokens/token_service.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/error.h"
#include "commons/log/logger.h"
#include "p2p/common/config/common_config.h"

namespace p2p::common::access_wrapper {

namespace facade = access_client::facade;
namespace platform_config = access_client::platform_config;
namespace tokens = access_client::tokens;

// The token service's operations that the tracker uses; the access client's token service
// satisfies it.
class TokenServiceWrapper {
 public:
  virtual ~TokenServiceWrapper() = default;
  virtual commons::Result<tokens::TokenResponse> CreateToken(
      const commons::Context& ctx, const tokens::TokenRequest& request) = 0;
  virtual commons::Result<bool> IsAdminToken(const commons::Context& ctx,
                                             const access_client::models::VerifyResult& verdict) = 0;
  virtual std::pair<std::optional<access_client::models::JwtAccessToken>,
                    std::optional<commons::Error>>
  ParseToken(const commons::Context& ctx, const std::string& token) = 0;
  virtual commons::Result<tokens::RevokeResponse> RevokeToken(const commons::Context& ctx,
                                                              const std::string& token) = 0;
  virtual commons::Result<access_client::models::VerifyResult> VerifyToken(
      const commons::Context& ctx, const std::string& token,
      const access_client::models::ServiceId& serviceId) = 0;
};

class AccessWrapper {
 public:
  virtual ~AccessWrapper() = default;
  virtual std::shared_ptr<tokens::CertificateService> GetCertificateService() = 0;
  virtual std::shared_ptr<tokens::SlimTokenService> GetPermissionLessTokenService() = 0;
  virtual std::shared_ptr<TokenServiceWrapper> GetTokenService() = 0;
  // A new platform configuration service of the client each call, with its own change stream.
  virtual std::shared_ptr<platform_config::PlatformConfigService>
  NewPlatformConfigurationService() = 0;
};
using AccessWrapperPtr = std::shared_ptr<AccessWrapper>;

// A wrapper whose every getter returns the client's service of the same kind.
AccessWrapperPtr NewAccessWrapper(facade::AccessClientPtr client);

// The threshold of the peer's offline verification: 6 hours.
inline constexpr int64_t kOfflineRevocableExpiryThreshold = 21600;

// An access client that never contacts the access service: the settings' key and threshold with
// the bypass flag set, empty credentials, an executor that never joins and the trace-id supplier.
facade::AccessClientPtr NewAccessClientImplBypassServer(
    const tokens::TokenVerificationMetadata& settings,
    const access_client::traceid_appender::TraceIdSupplier* traceIdSupplier);

// Installs the logger as the access client library's logger (its logging/logger_adapter.h),
// then wraps the offline client over the public key of the token certificate (DER), threshold 21600
// and DefaultTraceIdSupplier. The configuration is not read. A certificate that does not parse
// is an error.
commons::Result<AccessWrapperPtr> InitAccessClient(std::string_view tokenCertificateDer,
                                                   const config::CommonConfig& config,
                                                   commons::log::LoggerPtr logger);

}  // namespace p2p::common::access_wrapper
