// The key service: the peer's system token. It joins the peer network by proving knowledge of the
// join key to the tracker, which answers with an access token for "peer/<selfGrpcAddress>"; it
// joins again every 45 minutes, and adds the token to every call made as this peer.
//
//   auto keys = NewKeyService(bearer, config, joinClient);
//   commons::Channel<int> joined(0);
//   tasks.Go([&] { keys->JoinDaemon(processCtx, joined); });
//   joined.Recv(startupCtx);                       // one value, after the first join succeeded
//   auto callCtx = keys->AttachTokenToContext(ctx);
//   keys->Close(ctx);
//
// A failed first join, and a periodic re-join that fails every attempt, are logged at panic level,
// which ends the program; a re-join under way when the daemon is closed stops without one.
//
// Threads: JoinDaemon runs in one task of its own; AttachTokenToContext and Close are safe from
// any task (the token is read under a shared lock, written only by the daemon).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/client/global/config/service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"

namespace p2p::client::key {

using PeerJoinClient = com::tarvos::p2p::v1::tracker::PeerJoinResource::StubInterface;

class Service {
 public:
  virtual ~Service() = default;
  // The context with "system-auth" = the current system token appended to its outgoing metadata
  // (empty before the first join).
  virtual commons::Context AttachTokenToContext(const commons::Context& ctx) const = 0;
  // Ends the daemon at its next wait; nothing before JoinDaemon has run.
  virtual void Close(const commons::Context& ctx) = 0;
  // Joins, sends 1 on `joined`, then joins again every interval until `ctx` ends or Close.
  virtual void JoinDaemon(const commons::Context& ctx, const commons::Channel<int>& joined) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Seams for tests: the re-join period, the millisecond clock of the join tokens and the retry
// pauses.
struct Options {
  commons::Duration interval = std::chrono::minutes(45);
  std::function<int64_t()> nowMillis{};  // NowUTCMillis when empty
  commons::jobutil::Sleeper sleep{};     // the steady clock when empty
};

ServicePtr NewKeyService(const p2p::common::LoggerBearer& bearer, const config::Service& config,
                         std::shared_ptr<PeerJoinClient> joinClient, Options options = {});

}  // namespace p2p::client::key
