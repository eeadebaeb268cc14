#include "access/client/rpc/stream_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::rpc {
namespace {

using namespace std::chrono_literals;
using logging::RecordingLogger;
using ::testing::ElementsAre;

using commons::testutil::kBg;

TEST(StreamPolicyTest, ResubscribesAfterEveryErrorButCancelled) {
  struct Case {
    commons::Error err;
    bool resubscribe;
    RecordingLogger::Entry logged;
  };
  auto status = [](commons::Code code) {
    return commons::Error(commons::kinds::ForCode(code), "status");
  };
  const std::vector<Case> cases = {
      {commons::Error(kEndOfStream, "EOF"),
       true,
       {"INFO", "refreshing s1 stream - target server terminated gracefully"}},
      {status(commons::Code::kCancelled),
       false,
       {"INFO",
        "s1 gRPC stream stopped gracefully - immediate cache invalidation will not work without "
        "restart"}},
      {status(commons::Code::kDeadlineExceeded),
       true,
       {"DEBUG", "Refreshing s1 gRPC stream - gracefully refreshed - resubscribe expected"}},
      {status(commons::Code::kUnavailable),
       true,
       {"WARN",
        "Refreshing s1 gRPC stream - target server is unavailable - if issue persists check "
        "communication with access"}},
      {status(commons::Code::kUnauthenticated),
       true,
       {"WARN", "Refreshing s1 gRPC stream (UNAUTHENTICATED) - resubscribe expected"}},
      {status(commons::Code::kInternal),
       true,
       {"ERROR",
        "Refreshing s1 gRPC stream - got an error (status code: 13) - resubscribe expected"}},
      {commons::Error(commons::kinds::kUnknown, "no status"),
       true,
       {"ERROR",
        "Refreshing s1 gRPC stream - got an error (status code: 2) - resubscribe expected"}},
  };
  for (const auto& c : cases) {
    RecordingLogger logger;
    EXPECT_EQ(ShouldResubscribeOnAffectedRecvError(kBg, logger, c.err, "s1"), c.resubscribe)
        << c.err.message();
    EXPECT_THAT(logger.Entries(), ElementsAre(c.logged));
  }
}

}  // namespace
}  // namespace access_client::rpc
