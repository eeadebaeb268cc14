#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "access/client/rpc/grpc_call.h"
#include "access/client/rpc/grpc_status.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "access/client/utils/time.h"
#include "commons/base/format.h"
#include "p2p/client/global/config/join_key_check.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/protocols/call_metadata.h"

namespace p2p::client::key {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using commons::Context;
using commons::Status;
using commons::Unexpected;

// A join token holds for 3.6 seconds: the tracker only needs it for the exchange.
constexpr int64_t kJoinTokenLifetimeMillis = 3600;

class KeyServiceImpl final : public Service {
 public:
  KeyServiceImpl(commons::log::LoggerPtr logger, const config::Service& config,
                 std::shared_ptr<PeerJoinClient> joinClient, Options options)
      : logger_(std::move(logger)),
        config_(config),
        joinClient_(std::move(joinClient)),
        options_(std::move(options)) {
    if (!options_.nowMillis) options_.nowMillis = access_client::utils::NowUTCMillis;
    if (!options_.sleep) options_.sleep = commons::jobutil::SleepOnSteadyClock;
  }

  Context AttachTokenToContext(const Context& ctx) const override {
    std::string token;
    {
      std::shared_lock lock(tokenLock_);
      token = token_;
    }
    return access_client::traceid_appender::AppendToOutgoingContext(
        ctx, p2p::common::protocols::kSystemAuthKey, std::move(token));
  }

  void Close(const Context&) override {
    commons::CancelFunc cancel;
    {
      std::lock_guard lock(cancelMu_);
      cancel = canceler_;
    }
    if (cancel) cancel();
  }

  void JoinDaemon(const Context& parent, const commons::Channel<int>& joined) override {
    auto [ctx, cancel] = commons::WithCancel(parent);
    {
      std::lock_guard lock(cancelMu_);
      canceler_ = cancel;
    }
    auto cfg = config_.GetConfig();
    if (!config::CheckJoinKey(ctx, *logger_, cfg->GetJoinKey())) return;
    if (Status s = join(ctx); !s) {
      logger_->Panicfc(ctx, "init application join request failed %+v", s.error());
      return;
    }
    if (Status sent = joined.Send(ctx, 1); !sent) {
      logger_->Debugfc(ctx, "stopping join daemon %+v", sent.error());
      return;
    }
    for (;;) {
      if (Status waited = ctx.SleepFor(options_.interval); !waited) {
        logger_->Debugfc(ctx, "stopping join daemon %+v", waited.error());
        return;
      }
      auto current = config_.GetConfig();
      const commons::Duration maxDelay = current->GetMaximumErrorDelay();
      const int attempts = static_cast<int>(current->GetMaximumNumberOfCallRetries());
      Status s = commons::jobutil::Retry(
          ctx, attempts, maxDelay / 32, maxDelay,
          [&]() -> Status {
            if (ctx.Done()) {
              return Unexpected(commons::jobutil::NewAbortRetriesError("join daemon stopped"));
            }
            return join(ctx);
          },
          options_.sleep);
      if (s) continue;
      if (ctx.Done()) {
        logger_->Debugfc(ctx, "stopping join daemon %+v", *ctx.Err());
        return;
      }
      logger_->Panicfc(ctx, "all attempts to register on tracker failed %+v", s.error());
      return;
    }
  }

 private:
  Status join(const Context& ctx) {
    auto cfg = config_.GetConfig();
    Status s = exchange(ctx, *cfg);
    if (!s) {
      logger_->Errorfc(ctx, "couldn't join to peers network %+v", s.error());
      return s;
    }
    return {};
  }

  Status exchange(const Context& ctx, const config::ClientConfig& cfg) {
    p2p::common::join::JoinClaims claims;
    claims.IssuedAt = options_.nowMillis();
    claims.ExpiresAt = claims.IssuedAt + kJoinTokenLifetimeMillis;
    claims.Issuer = cfg.GetSelfGrpcAddress();
    auto token = p2p::common::join::CreateTokenWithSignedPayload(claims, cfg.GetJoinKey());
    if (!token) return Unexpected(token.error());

    tracker_pb::ExchangeAuthRequest request;
    request.set_join_token(*token);
    tracker_pb::ExchangeAuthResponse response;
    // No system token on the exchange: it is what the exchange gives.
    grpc::Status status = access_client::rpc::CallWithContext(ctx, [&](grpc::ClientContext& call) {
      return joinClient_->ExchangeAuth(&call, request, &response);
    });
    if (Status st = access_client::rpc::FromGrpcStatus(status, ctx); !st) return st;
    logger_->Infofc(ctx, "joined to tracker %s successfully", cfg.GetTrackerUrl());
    std::unique_lock lock(tokenLock_);
    token_ = response.access_token();
    return {};
  }

  commons::log::LoggerPtr logger_;
  const config::Service& config_;
  std::shared_ptr<PeerJoinClient> joinClient_;
  Options options_;

  mutable std::shared_mutex tokenLock_;
  std::string token_;
  std::mutex cancelMu_;
  commons::CancelFunc canceler_;
};

}  // namespace

ServicePtr NewKeyService(const p2p::common::LoggerBearer& bearer, const config::Service& config,
                         std::shared_ptr<PeerJoinClient> joinClient, Options options) {
  return std::make_shared<KeyServiceImpl>(bearer.GetLogger("key-service"), config,
                                          std::move(joinClient), std::move(options));
}

}  // namespace p2p::client::key
