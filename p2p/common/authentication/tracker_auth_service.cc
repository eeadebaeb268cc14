#include "p2p/common/authentication/tracker_auth_service.h"

#include <string>
#include <utility>

#include "commons/base/format.h"
#include "commons/utils/jobutil/jobutil.h"
#include "p2p/common/authentication/token_verifier.h"
#include "p2p/common/errors/http_errors.h"

namespace p2p::common::authentication {
namespace {

using access_client::models::ServiceId;

class TrackerAuthServiceImpl final : public TrackerAuthService {
 public:
  TrackerAuthServiceImpl(PeerAuthServicePtr peerAuth,
                         std::shared_ptr<access_wrapper::TokenServiceWrapper> tokenService,
                         commons::log::LoggerPtr logger, commons::Duration timeout)
      : peerAuth_(std::move(peerAuth)),
        tokenService_(std::move(tokenService)),
        logger_(std::move(logger)),
        timeout_(timeout) {}

  commons::Status AssertDownloadPathMatchToken(const commons::Context& ctx,
                                               std::string_view path) override {
    return peerAuth_->AssertDownloadPathMatchToken(ctx, path);
  }
  commons::Status AssertPeerSystemToken(const commons::Context& ctx,
                                        std::string_view peerAddress) override {
    return peerAuth_->AssertPeerSystemToken(ctx, peerAddress);
  }
  commons::Result<PathToken> GenerateTokenForBlob(const commons::Context& ctx,
                                                  std::string_view repoKey,
                                                  std::string_view fileName,
                                                  std::string_view authorization) override {
    return peerAuth_->GenerateTokenForBlob(ctx, repoKey, fileName, authorization);
  }
  commons::Result<PathToken> GenerateTokenForFilePath(const commons::Context& ctx,
                                                      std::string_view path,
                                                      std::string_view authorization) override {
    return peerAuth_->GenerateTokenForFilePath(ctx, path, authorization);
  }

  commons::Status AssertToken(const commons::Context& ctx, std::string_view token,
                              const ServiceId& required) override {
    auto [checkCtx, cancel] = commons::WithTimeout(ctx, timeout_);
    // The task may outlive this call: it owns what it touches.
    auto checked = commons::jobutil::DoWithContext(
        checkCtx, [tokens = tokenService_, logger = logger_, token = std::string(token),
                   required](const commons::Context& c) {
          return assertToken(*tokens, *logger, c, token, required);
        });
    const bool ended = checkCtx.Done();
    cancel();
    if (!checked && ended && !checked.error().Is(errors::kUnauthorizedError)) {
      return commons::Unexpected(errors::UnauthorizedError(
          commons::Errorf("token check did not finish within %v: %w", timeout_, checked.error())));
    }
    return checked;
  }

 private:
  static commons::Status refuse(std::string message) {
    return commons::Unexpected(
        errors::UnauthorizedError(commons::Error(commons::kinds::kUnknown, std::move(message))));
  }

  static commons::Status assertToken(access_wrapper::TokenServiceWrapper& tokens,
                                     commons::log::Logger& logger, const commons::Context& ctx,
                                     const std::string& token, const ServiceId& required) {
    auto verdict = tokens.VerifyToken(ctx, token, required);
    if (!verdict) return refuse(commons::Sprintf("error parsing token %+v", verdict.error()));
    if (verdict->VerificationError) {
      return refuse(commons::Sprintf("error verifying token %+v", *verdict->VerificationError));
    }
    auto admin = tokens.IsAdminToken(ctx, *verdict);
    if (!admin) {
      logger.Errorfc(ctx, "error when checking if user is admin %+v", admin.error());
      return refuse("user is not admin");
    }
    if (!*admin) return refuse("user is not admin");
    return {};
  }

  const PeerAuthServicePtr peerAuth_;
  const std::shared_ptr<access_wrapper::TokenServiceWrapper> tokenService_;
  const commons::log::LoggerPtr logger_;
  const commons::Duration timeout_;
};

}  // namespace

TrackerAuthServicePtr NewTrackerAuthService(
    config::CommonConfigPtr config, const LoggerBearer& bearer,
    std::shared_ptr<access_wrapper::TokenServiceWrapper> tokenService, ClientPtr client,
    TrackerAuthOptions options) {
  auto peerAuth =
      NewPeerAuthService(std::move(config), bearer, VerifierOf(tokenService), std::move(client));
  return std::make_shared<TrackerAuthServiceImpl>(std::move(peerAuth), std::move(tokenService),
                                                  bearer.GetLogger("tracker_auth_client"),
                                                  options.adminCheckTimeout);
}

}  // namespace p2p::common::authentication
