// The project cache kept fresh by the access service's project change stream, and the reader that
// turns every change into a project event.
//
//   commons::Channel<ProjectEventPtr> events(10);
//   auto cache = NewReadyProjectCache(lifecycle, channels, supplier, {}, events);
//
// The cache never expires entries itself. Its loaders read ProjectResource over the channel that
// `channels` hands out: GetProjects (the first item only; a stream that ends before any item, or
// an item without a project, is ProjectNotFoundError) and GetUserContextProjects (every item until
// the end; a failure midway drops what was read). Every call waits for the connection to become
// ready and carries the context's trace id.
//
// The reader follows OnProjectsAffected for as long as `ctx` runs, one subscription at a time,
// each living at most one resubscribe cycle. Every subscription, the first included, first
// empties both caches and puts a RESET event, waiting for room in the queue. A change of type
// UPSERT or REMOVE removes its project; a change about a PROJECT entity empties the slim list; a
// keep-alive does nothing; every other change becomes an event (unmapped types are logged as
// warnings and dropped). A receive error goes through the change-stream policy
// (rpc/stream_policy.h, stream name "project change events"): subscribed again unless CANCELLED;
// subscriptions that fail in a row wait the initial backoff, growing by the factor up to the cap.
// Every wait of the reader (queue, backoff, receive) ends with `ctx`.
//
// Thread safety: the cache may be used from any task. The reader runs on its own thread;
// destroying the returned cache stops it and waits for it.
#pragma once

#include <functional>
#include <memory>

#include "access/client/logging/logger.h"
#include "access/client/projects/project_cache.h"
#include "access/client/rpc/stream_policy.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/utils/jobutil/backoff.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace access_client::projects {

inline constexpr std::string_view kProjectStreamName = "project change events";

// The connection to the access service; `ctx` bounds the wait for it.
using ChannelSource =
    std::function<commons::Result<std::shared_ptr<grpc::Channel>>(const commons::Context& ctx)>;

struct ReaderOptions {
  // Zero: 300 s.
  commons::Duration resubscribeCycle{0};
  double subscribeBackoffFactor = 2;
  commons::Duration subscribeBackoffMaxDelay = std::chrono::seconds(3);
  commons::Duration subscribeBackoffInitialDelay = std::chrono::milliseconds(10);
  // Null: the process's logger (logging::GetLogger).
  logging::LoggerPtr logger;
  // The backoff's wait; Context::SleepFor when empty.
  commons::jobutil::BackoffSleeper sleep{};
};

// A null supplier sends no trace id.
ProjectConfigCachePtr NewReadyProjectCache(const commons::Context& ctx, ChannelSource channels,
                                           const traceid_appender::TraceIdSupplier* supplier,
                                           ReaderOptions options,
                                           commons::Channel<ProjectEventPtr> updatesChan);

}  // namespace access_client::projects
