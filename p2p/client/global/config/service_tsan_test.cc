#include <gtest/gtest.h>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/global/config/service.h"

namespace p2p::client::config {
namespace {

TEST(ConfigServiceConcurrency, Placeholder) {
  testutil::RecordingBearer bearer;
  ServicePtr service = NewService(bearer, ClientConfigBuilder().Build());
  EXPECT_EQ(service->GetSnapshot()->GetRevision(), 0);
}

}  // namespace
}  // namespace p2p::client::config
