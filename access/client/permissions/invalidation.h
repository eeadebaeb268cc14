// The invalidation subscriber: a task that follows the access service's permission change stream
// for as long as its lifetime runs and removes from the three caches what each event names.
//
// One subscription at a time, each living at most one resubscribe cycle (the stream's deadline).
// Events: FULL_INVALIDATION empties the three caches; then, for every type, the named users and
// groups are removed from all three. A receive error goes through the stream policy
// (rpc/stream_policy.h): unless it is CANCELLED, the caches are emptied and the stream is
// subscribed again. Subscriptions that fail in a row wait 10 ms, doubling, up to 3 s; an event
// resets the wait. CANCELLED, or the end of the lifetime, ends the task for good; the lifetime's
// end also breaks off an open call, so a blocked receive returns at once.
//
// The stream comes through PermissionClientProducer, so that the task knows nothing of the
// connection: grpc_invalidation.h makes one over a gRPC channel, tests use fakes.
//
// Thread safety: the subscriber runs on its own thread and only deletes from and empties the
// caches, which other tasks read at the same time. Destroying it ends the task and waits for it.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/client/logging/logger.h"
#include "access/client/permissions/loading_caches.h"
#include "access/client/rpc/stream_policy.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/utils/jobutil/backoff.h"

namespace access_client::permissions {

using rpc::kDefaultResubscribeCycle;
using rpc::kSubscribeBackoffFactor;
using rpc::kSubscribeBackoffInitialDelay;
using rpc::kSubscribeBackoffMaxDelay;
inline constexpr std::string_view kInvalidationStreamName = "permissions cache invalidation";

// AffectedEntitiesResponse as the subscriber reads it.
struct AffectedEntities {
  enum Type { INVALIDATE = 0, FULL_INVALIDATION = 1, KEEP_ALIVE = 2 };
  int type = INVALIDATE;
  std::vector<std::string> user_names;
  std::vector<std::string> group_names;

  // The message's one-line text form, for the log.
  std::string ToString() const;
};

// One open stream. Recv blocks until the next event or the end: rpc::kEndOfStream when the
// server finished it normally, else the status as an error of its code's kind.
class AffectedStream {
 public:
  virtual ~AffectedStream() = default;
  virtual commons::Result<AffectedEntities> Recv() = 0;
};

class PermissionClient {
 public:
  virtual ~PermissionClient() = default;
  // Opens the stream under `ctx` (its deadline is the stream's; its end breaks the call off),
  // waiting for the connection to become ready.
  virtual commons::Result<std::unique_ptr<AffectedStream>> OnPermissionsAffected(
      const commons::Context& ctx) = 0;
};

// Makes the permission client over the current connection; `ctx` bounds the wait for it.
using PermissionClientProducer =
    std::function<commons::Result<std::unique_ptr<PermissionClient>>(const commons::Context& ctx)>;

class InvalidationSubscriber {
 public:
  struct Options {
    // Zero means kDefaultResubscribeCycle.
    commons::Duration cycle{0};
    // The backoff's wait; Context::SleepFor when empty.
    commons::jobutil::BackoffSleeper sleep{};
  };

  // Starts the task. A null logger means DefaultLogger().
  InvalidationSubscriber(const commons::Context& lifetime, InvalidationCaches caches,
                         PermissionClientProducer producer, logging::LoggerPtr logger,
                         Options options);
  ~InvalidationSubscriber();
  InvalidationSubscriber(const InvalidationSubscriber&) = delete;
  InvalidationSubscriber& operator=(const InvalidationSubscriber&) = delete;

 private:
  void Run();
  // Follows one subscription; false when the task is to end.
  bool Subscribe(commons::Duration& nextBackoff);
  void Apply(const AffectedEntities& event);

  commons::Context lifetime_;
  commons::CancelFunc stop_;
  InvalidationCaches caches_;
  PermissionClientProducer producer_;
  logging::LoggerPtr logger_;
  Options options_;
  std::thread thread_;
};

}  // namespace access_client::permissions
