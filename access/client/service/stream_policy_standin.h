// Temporary: the change-stream policy of the access client, with the signatures of
// utils/stream_policy.h and utils/grpc_stream_error.h, until those land on this branch. Private
// to the platform configuration service; removed when the shared one arrives.
#pragma once

#include <functional>
#include <string_view>

#include "access/client/permissions_cache/logger.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace access_client::service::stream_policy_standin {

inline const commons::ErrorKind kEndOfStream{"end of stream", commons::Code::kUnknown};

bool ShouldResubscribeOnAffectedRecvError(const commons::Context& ctx,
                                          const permissions_cache::Logger& logger,
                                          const commons::Error& err, std::string_view streamName);

using Sleeper = std::function<commons::Status(const commons::Context&, commons::Duration)>;

struct BackoffStep {
  commons::Duration newDelay;
  commons::Status status;
};

BackoffStep Backoff(const commons::Context& ctx, commons::Duration delay, double factor,
                    commons::Duration maxDelay, const Sleeper& sleep = {});

commons::Error StreamRecvError(const grpc::Status& status, const commons::Context& streamCtx);

}  // namespace access_client::service::stream_policy_standin
