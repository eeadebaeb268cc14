// The leader/follower mode of a gRPC handler whose calls a follower forwards: the follower flag
// and the forwarding service, published as one immutable pair so that a call sees the old pair or
// the new one, never half of each, and the router connection the pair was built over.
//
//   FollowerMode<PeerTrackingResourceServer> mode;
//   if (auto m = mode.Load(); m->isProxy) return mode.ProxyOf(*m).RegisterPeer(call, req, reply);
//   mode.Follow(ctx, logger, connection, factory);   // the follower switch
//   mode.Lead(ctx, logger);                          // the leader switch
//
// A call that took the previous pair finishes on it: closing the previous connection only lets go
// of this holder's reference, so the channel lives until the call's forwarding service goes.
//
// Thread safety: Load and ProxyOf from any task; the switches one at a time (the cluster service
// runs them so), guarded besides by a lock of their own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "commons/base/context.h"
#include "commons/log/logger.h"
#include "p2p/common/rpc/connection.h"

namespace grpc {
class Channel;
}

namespace p2p::tracker::handler {

template <class Server>
class FollowerMode {
 public:
  struct Mode {
    bool isProxy = false;
    std::shared_ptr<Server> proxy;  // null: no forwarding built
  };
  using ProxyFactory = std::function<std::shared_ptr<Server>(
      const commons::Context& ctx, std::shared_ptr<grpc::Channel> connection)>;

  std::shared_ptr<const Mode> Load() const { return mode_.load(); }

  // The forwarding service, or the generated base that answers UNIMPLEMENTED when none was built.
  Server& ProxyOf(const Mode& mode) { return mode.proxy ? *mode.proxy : unimplemented_; }

  // The new connection replaces the previous one, which is closed once the new mode is in place.
  void Follow(const commons::Context& ctx, commons::log::Logger& logger,
              std::shared_ptr<grpc::Channel> connection, const ProxyFactory& factory) {
    std::lock_guard lock(switchMu_);
    std::shared_ptr<grpc::Channel> previous = std::exchange(currentConnection_, connection);
    std::shared_ptr<Server> proxy;
    if (factory) proxy = factory(ctx, std::move(connection));
    mode_.store(std::make_shared<const Mode>(Mode{true, std::move(proxy)}));
    p2p::common::rpc::CloseConnection(ctx, logger, previous);
  }

  // Leaves follower mode and closes the connection once; `first` runs before, under the lock.
  void Lead(const commons::Context& ctx, commons::log::Logger& logger,
            const std::function<void()>& first = {}) {
    std::lock_guard lock(switchMu_);
    if (first) first();
    mode_.store(std::make_shared<const Mode>());
    p2p::common::rpc::CloseConnection(ctx, logger, currentConnection_);
    currentConnection_.reset();
  }

 private:
  Server unimplemented_;
  std::atomic<std::shared_ptr<const Mode>> mode_{std::make_shared<const Mode>()};
  std::mutex switchMu_;
  std::shared_ptr<grpc::Channel> currentConnection_;  // guarded by switchMu_
};

}  // namespace p2p::tracker::handler
