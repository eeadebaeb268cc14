#include "access/client/rpc/stream_policy.h"

namespace access_client::rpc {

bool ShouldResubscribeOnAffectedRecvError(const commons::Context& ctx,
                                          const logging::Logger& logger, const commons::Error& err,
                                          std::string_view streamName) {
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

}  // namespace access_client::rpc
