#include "access/client/rpc/stream_policy.h"

namespace access_client::utils {

bool ShouldResubscribeOnAffectedRecvError(const commons::Context& ctx,
                                          const permissions_cache::Logger& logger,
                                          const commons::Error& err, std::string_view streamName) {
  if (err.Is(kEndOfStream)) {
    logger.Infof(ctx, "refreshing %v stream - target server terminated gracefully", streamName);
    return true;
  }
  switch (err.code()) {
    case commons::Code::kCancelled:
      logger.Infof(ctx,
                   "%s gRPC stream stopped gracefully - immediate cache invalidation will not work "
                   "without restart",
                   streamName);
      return false;
    case commons::Code::kDeadlineExceeded:
      logger.Debugf(ctx, "Refreshing %s gRPC stream - gracefully refreshed - resubscribe expected",
                    streamName);
      return true;
    case commons::Code::kUnavailable:
      logger.Warnf(ctx,
                   "Refreshing %s gRPC stream - target server is unavailable - if issue persists "
                   "check communication with access",
                   streamName);
      return true;
    case commons::Code::kUnauthenticated:
      logger.Warnf(ctx, "Refreshing %s gRPC stream (UNAUTHENTICATED) - resubscribe expected",
                   streamName);
      return true;
    default:
      logger.Errorf(ctx,
                    "Refreshing %s gRPC stream - got an error (status code: %d) - resubscribe "
                    "expected",
                    streamName, static_cast<int>(err.code()));
      return true;
  }
}

BackoffStep Backoff(const commons::Context& ctx, commons::Duration delay, double factor,
                    commons::Duration maxDelay, const Sleeper& sleep) {
  if (delay < std::chrono::nanoseconds(1)) return {commons::Duration::zero(), {}};
  auto slept = sleep ? sleep(ctx, delay) : ctx.SleepFor(delay);
  if (!slept || ctx.Done()) {
    return {commons::Duration(-1),
            commons::Unexpected(commons::Error(commons::kinds::kCancelled, "Context canceled"))};
  }
  const double next = static_cast<double>(delay.count()) * factor;
  if (next >= static_cast<double>(maxDelay.count())) return {maxDelay, {}};
  return {commons::Duration(static_cast<commons::Duration::rep>(next)), {}};
}

}  // namespace access_client::utils
