// The policy every change stream of the access client follows (permission invalidation, platform
// configuration, projects): after which receive errors to subscribe again, and how long to wait
// between subscriptions that fail in a row.
//
//   if (!ShouldResubscribeOnAffectedRecvError(streamCtx, logger, err, "permissions cache ..."))
//   return; auto step = commons::jobutil::Backoff(lifetime, delay, kSubscribeBackoffFactor,
//                                         kSubscribeBackoffMaxDelay);
//   if (!step.status) return;  // the lifetime ended
//   delay = step.newDelay;
//
// A receive error is a commons::Error: a stream that the server finished with OK is
// kEndOfStream (StreamRecvError in grpc_stream_error.h makes both from a gRPC status); a status
// is the general kind of its code; any other error counts as UNKNOWN.
//
// Thread safety: pure functions apart from logging and waiting; safe from any thread.
#pragma once

#include <string_view>

#include "access/client/logging/logger.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace access_client::rpc {

// The waits between subscriptions that fail in a row: 10 ms, doubling, up to 3 s; and the
// longest life of one subscription.
inline constexpr commons::Duration kDefaultResubscribeCycle = std::chrono::seconds(300);
inline constexpr commons::Duration kSubscribeBackoffInitialDelay = std::chrono::milliseconds(10);
inline constexpr double kSubscribeBackoffFactor = 2;
inline constexpr commons::Duration kSubscribeBackoffMaxDelay = std::chrono::seconds(3);

// The server ended the stream normally.
inline const commons::ErrorKind kEndOfStream{"end of stream", commons::Code::kUnknown};

// Whether a stream that failed with `err` while receiving is to be subscribed again; logs why:
// end of stream (info) yes; CANCELLED (info) no; DEADLINE_EXCEEDED (debug), UNAVAILABLE (warn),
// UNAUTHENTICATED (warn) and any other code (error, with the number) yes.
bool ShouldResubscribeOnAffectedRecvError(const commons::Context& ctx,
                                          const logging::Logger& logger, const commons::Error& err,
                                          std::string_view streamName);

}  // namespace access_client::rpc
