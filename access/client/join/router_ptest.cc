// The router service against platform-sim's node router as a real process.
#include "access/client/join/router.h"

#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "access/client/testing/access_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "standins/testing/ferrant_process.h"

namespace access_client::join {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using commons::testutil::kBg;

class RouterServiceTest : public testing::AccessSimTest {
 protected:
  static nlohmann::json AsJson(const registry::RegisterServiceRequest& r) {
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_primitive_fields = true;
    std::string text;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(r, &text, options).ok());
    return nlohmann::json::parse(text);
  }
};

TEST_F(RouterServiceTest, RegistersAndUnregistersWithTheTraceIdAndNoAuthorization) {
  auto router = NewRouterService("localhost:" + std::to_string(RouterPort()),
                                 &traceid_appender::DefaultTraceIdSupplier());
  const commons::Context traced =
      commons::WithValue(kBg, std::string(traceid_appender::kUberTraceId), std::string("t-1"));
  auto record = Registration("tvmove@router-test");
  ASSERT_TRUE(router->RegisterService(traced, *record));

  auto registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  nlohmann::json mine;
  for (const auto& r : *registrations) {
    if (r.value("serviceId", "") == "tvmove@router-test") mine = r;
  }
  EXPECT_EQ(mine, AsJson(*record));
  auto calls = Entries(kRegister);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(Metadata(calls[0], "uber-trace-id"), ElementsAre("t-1"));
  EXPECT_THAT(Metadata(calls[0], "authorization"), IsEmpty());

  registry::UnregisterServiceRequest gone;
  gone.set_service_id("tvmove@router-test");
  gone.set_node_id("n1");
  ASSERT_TRUE(router->UnregisterService(kBg, gone));
  registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  for (const auto& r : *registrations) EXPECT_NE(r.value("serviceId", ""), "tvmove@router-test");
  auto unregistered = Entries(kUnregister);
  ASSERT_EQ(unregistered.size(), 1u);
  EXPECT_THAT(Metadata(unregistered[0], "uber-trace-id"), IsEmpty());
}

TEST_F(RouterServiceTest, NothingListeningFailsAtOnceWithTheDialText) {
  const standins::testing::ClosedPort closed;
  const std::string address = closed.Address();
  auto router = NewRouterService(address, nullptr);
  auto failed = router->RegisterService(kBg, *Registration());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith("failed dialing to Router grpc on " + address + ": "));
}

TEST_F(RouterServiceTest, AnEndedContextEndsTheDialAndSendsNothing) {
  auto router = NewRouterService("localhost:" + std::to_string(RouterPort()), nullptr);
  auto [ended, cancel] = commons::WithTimeout(kBg, std::chrono::milliseconds(0));
  auto failed = router->RegisterService(ended, *Registration());
  cancel();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("failed dialing to Router grpc on localhost:" +
                                                   std::to_string(RouterPort()) + ": "));
  EXPECT_THAT(failed.error().message(), HasSubstr("context deadline exceeded"));
  EXPECT_THAT(Entries(kRegister), IsEmpty());
}

}  // namespace
}  // namespace access_client::join
