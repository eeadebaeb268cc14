#include <utility>

#include "p2p/common/join/join_key.h"
#include "p2p/tracker/service/join_service.h"

namespace p2p::tracker::service {
namespace {

using access_client::models::TokenValues;

constexpr int64_t kWorkTokenLifetimeSecs = 3600;

class JoinServiceImpl final : public JoinService {
 public:
  JoinServiceImpl(const commons::Context& ctx, commons::log::LoggerPtr logger,
                  p2p::tracker::config::TrackerConfigPtr config,
                  p2p::common::access_wrapper::AccessWrapperPtr access,
                  p2p::tracker::service::ha::HaServicePtr haService)
      : ctx_(ctx),
        logger_(std::move(logger)),
        config_(std::move(config)),
        access_(std::move(access)),
        haService_(std::move(haService)) {}

  commons::Result<std::string> CreatePeerWorkToken(const commons::Context& ctx,
                                                   std::string_view address) override {
    auto tokenService = access_->GetTokenService();
    if (!tokenService) {
      return commons::Unexpected(
          commons::Errorf("cannot create peer system token: the access client has no token "
                          "service"));
    }
    auto reply = tokenService->CreateToken(
        ctx, PeerTokenRequest(address, "api:*", kWorkTokenLifetimeSecs, ""));
    if (!reply) {
      logger_->Debugfc(ctx_, "Couldn't create peer system token %+v", reply.error());
      return commons::Unexpected(reply.error());
    }
    return reply->TokenValue;
  }

  JoinVerdict VerifyJoinRequest(const commons::Context& ctx, std::string_view token) override {
    auto record = haService_->GetJoinKeyFromConfig(ctx);
    if (!record) return {.status = commons::Unexpected(record.error())};
    // The key that signs join tokens: a padding of its own would refuse 32-byte keys.
    auto key = p2p::common::join::GetPaddedJoinKey(ctx, record->record.Key);
    if (!key) return {.status = commons::Unexpected(key.error())};
    auto claims = p2p::common::join::ExtractJoinClaimsFromToken(token, *key);
    if (!claims) return {.status = commons::Unexpected(claims.error())};
    return {.issuer = claims->Issuer, .status = p2p::common::join::VerifyNotOutOfDate(*claims)};
  }

 private:
  commons::Context ctx_;
  commons::log::LoggerPtr logger_;
  p2p::tracker::config::TrackerConfigPtr config_;
  p2p::common::access_wrapper::AccessWrapperPtr access_;
  p2p::tracker::service::ha::HaServicePtr haService_;
};

}  // namespace

access_client::tokens::TokenRequest PeerTokenRequest(std::string_view subject, std::string scope,
                                                     int64_t expiresInSecs, std::string payload) {
  return {
      .GrantType = "client_credentials",
      .UserName = "peer/" + std::string(subject),
      .Scope = TokenValues{{std::move(scope)}},
      .Refreshable = false,
      .ExpiresIn = expiresInSecs,
      .Payload = std::move(payload),
      .Audience = TokenValues{{"tvmove@*"}},
  };
}

JoinServicePtr NewJoinService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                              p2p::tracker::config::TrackerConfigPtr config,
                              p2p::common::access_wrapper::AccessWrapperPtr access,
                              p2p::tracker::service::ha::HaServicePtr haService) {
  return std::make_shared<JoinServiceImpl>(ctx, bearer.GetLogger("join-service"), std::move(config),
                                           std::move(access), std::move(haService));
}

}  // namespace p2p::tracker::service
