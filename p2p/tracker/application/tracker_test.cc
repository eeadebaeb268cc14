#include "p2p/tracker/application/tracker.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/contracts/testing/loopback_server.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"
#include "p2p/tracker/application/app_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"

namespace p2p::tracker::application {
namespace {

namespace auth = p2p::common::authentication;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TrackerConfigLog, DropsDefaultsAndTheJoinKeyAndMasksPasswords) {
  p2p::tracker::config::TrackerConfigImpl c;
  c.Port = 8852;
  c.InsecurePort = 8850;  // ends in 0: left out like a default
  c.ForceInsecureServer = true;
  c.JoinKey = "00112233445566778899aabbccddeeff";
  c.DepotryUrl = "http://admin:s3cret@depotry.local:8081/depotry";
  c.CallHomeUrl = "https://token@home.example/usage";
  c.NodeId = "node-a";
  c.TrafficLog.MaxSizeInMb = 12;
  const std::string text = TrackerConfigLogText(c);
  EXPECT_THAT(text, HasSubstr("Port:8852; ForceInsecureServer:true; "
                              "DepotryUrl:http://admin:***@depotry.local:8081/depotry; "));
  EXPECT_THAT(text, HasSubstr("NodeId:node-a; "));
  EXPECT_THAT(text, HasSubstr("TrafficLog.MaxSizeInMb:12; "));
  EXPECT_THAT(text, HasSubstr("CallHomeUrl:https://***@home.example/usage; "));
  for (const char* hidden :
       {"s3cret", "token", "JoinKey", "00112233", "InsecurePort", "Decompress"}) {
    EXPECT_THAT(text, Not(HasSubstr(hidden)));
  }

  auto sink = std::make_shared<auth::LineSink>();
  auth::TestBearer bearer(sink);
  LogTrackerConfig(commons::Context::Background(), *bearer.GetLogger("bootstrap"), c);
  EXPECT_THAT(sink->Lines(), Contains("Starting tracker with configuration - " + text));
}

TEST(TrackerConfigLog, MaskUserInfo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:p@h:1/x?y=a@b", "http://u:***@h:1/x?y=a@b"},
      {"http://h:1/x@y", "http://h:1/x@y"},
      {"https://u@h", "https://***@h"},
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUserInfo(c.in), c.want) << c.in;
}

TEST(ListenToCloseChannel, RunsTheListLastToFirstOnTheFirstValueOnly) {
  auto sink = std::make_shared<auth::LineSink>();
  auth::TestBearer bearer(sink);
  CloseChannel closeChan(1);
  std::vector<int> ran;
  Closers list;
  for (int i = 1; i <= 3; ++i)
    list.push_back([&ran, i](const commons::Context&) { ran.push_back(i); });
  ASSERT_TRUE(closeChan.TrySend("Ferrant is shutting down").value_or(commons::Status()));
  ListenToCloseChannel(commons::Context::Background(), closeChan, *bearer.GetLogger("bootstrap"),
                       list);
  EXPECT_EQ(ran, (std::vector<int>{3, 2, 1}));
  EXPECT_THAT(sink->Lines(), Contains("Shutdown tracker... for event Ferrant is shutting down\n"));
  // A second value stays in the queue.
  ASSERT_TRUE(closeChan.TrySend("again").has_value());
  auto left = closeChan.Recv(commons::Context::Background());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "again");
  EXPECT_EQ(ran.size(), 3u);
}

// A node on three free loopback ports, plain on every one.
std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> LoopbackNodeConfig(std::string serviceId) {
  auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  config->Port = testing::FreeLoopbackPort();
  config->InternalPort = testing::FreeLoopbackPort();
  config->InsecurePort = testing::FreeLoopbackPort();
  config->ForceInsecureServer = true;
  config->NodeId = "node-a";
  config->SelfAddress = "localhost:" + std::to_string(config->Port);
  config->TrackerServiceId = std::move(serviceId);
  return config;
}

// A whole node over the fake store: listeners, contest, hand-over, shutdown.
TEST(StartTrackerWithPeerClient, StartsHandsOverAndStopsEveryListener) {
  commons::sysconfig::testutil::ScopedEnv env;
  commons::sysconfig::testutil::TempDir home;
  env.Set("TV_PRODUCT_HOME", home.path());
  auto config = LoopbackNodeConfig("tvmove@node-a");
  auto sink = std::make_shared<auth::LineSink>();
  auto bearer = std::make_shared<auth::TestBearer>(sink);
  auto store = std::make_shared<p2p::tracker::service::ha::FakePlatformConfig>();
  HandlerChannel handlers(0);
  CloseChannel closeChan(1);

  std::thread tracker([&] {
    StartTrackerWithPeerClient(commons::Context::Background(), config, bearer,
                               std::make_shared<testing::TestAccess>(store), nullptr, handlers,
                               closeChan, {});
  });
  auto handler = handlers.Recv(commons::Context::Background());
  ASSERT_TRUE(handler);
  EXPECT_TRUE(*handler);
  for (int port : {config->Port, config->InternalPort, config->InsecurePort}) {
    EXPECT_TRUE(testing::Accepts(port)) << port;
  }
  EXPECT_THAT(store->Stored("p2p_join_key"),
              ::testing::Optional(::testing::MatchesRegex(R"(\{"key":"[0-9a-f]{32}"\})")));
  EXPECT_EQ(store->Stored("leader_tracker"),
            R"({"address":")" + config->SelfAddress + R"(","node_id":"node-a"})");
  const auto lines = sink->Lines();
  EXPECT_THAT(lines, Contains("Tracker is up and running"));
  EXPECT_THAT(lines, Contains("High availability leader elected: {" + config->SelfAddress +
                              " node-a} is the cluster leader. This tracker is: " +
                              config->SelfAddress + ", node-a"));
  EXPECT_THAT(lines, Contains("Starting on :" + std::to_string(config->InsecurePort)));
  // Without a piece source there is no piece provider.
  {
    auto provider = com::tarvos::p2p::v1::client::ProviderResource::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(config->InternalPort), grpc::InsecureChannelCredentials()));
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    com::tarvos::p2p::v1::client::GetMetaInfoRequest request;
    com::tarvos::p2p::v1::client::GetMetaInfoResponse reply;
    EXPECT_EQ(provider->GetMetaInfo(&call, request, &reply).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }

  ASSERT_TRUE(closeChan.TrySend("Ferrant is shutting down").has_value());
  tracker.join();
  for (int port : {config->Port, config->InternalPort, config->InsecurePort}) {
    EXPECT_FALSE(testing::Accepts(port)) << port;
  }
}

TEST(StartTrackerWithPeerClient, StartUpFailuresArePanics) {
  commons::sysconfig::testutil::ScopedEnv env;
  commons::sysconfig::testutil::TempDir home;
  env.Set("TV_PRODUCT_HOME", home.path());
  struct Case {
    const char* name;
    std::string serviceId;
    std::string joinKey;
    bool storeDown;
    std::string line;
  } cases[] = {
      {"service id", "a@b@c", "", false,
       "Failed to parse service id from Tracker configuration a@b@c with error"},
      {"join key not hex", "tvmove@node-a", "secret-not-hex", false,
       "Invalid joinKey in the tracker configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoopbackNodeConfig(c.serviceId);
    config->JoinKey = c.joinKey;
    auto sink = std::make_shared<auth::LineSink>();
    auto store = std::make_shared<p2p::tracker::service::ha::FakePlatformConfig>();
    store->failReads = c.storeDown;
    EXPECT_THROW(StartTrackerWithPeerClient(commons::Context::Background(), config,
                                            std::make_shared<auth::TestBearer>(sink),
                                            std::make_shared<testing::TestAccess>(store), nullptr,
                                            HandlerChannel(0), CloseChannel(1), {}),
                 commons::PanicError);
    EXPECT_THAT(sink->Lines(), Contains(HasSubstr(c.line)));
    for (const auto& line : sink->Lines()) EXPECT_THAT(line, Not(HasSubstr("secret-not-hex")));
  }
}

}  // namespace
}  // namespace p2p::tracker::application

namespace p2p::tracker::application {
namespace {

TEST(ExitOnPanicDeathTest, APanicEndsTheProcessWithStatus2AndItsLineOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      ExitOnPanic([] { throw commons::PanicError("Failed to get join key boom\nframe 1"); }),
      ::testing::ExitedWithCode(2), "Failed to get join key boom\nframe 1");
  EXPECT_EXIT(ExitOnPanic([] { throw std::runtime_error("broken"); }), ::testing::ExitedWithCode(2),
              "panic: .*broken");
}

TEST(GetConnFactory, DialsTheRouterWithoutHttpSchemeANewChannelPerCall) {
  namespace tracker_pb = com::tarvos::p2p::v1::tracker;
  tracker_pb::TrackerPeersResource::Service unimplemented;
  auto router = access_contracts::LoopbackServer::Start([&](grpc::ServerBuilder& b) {
    b.RegisterService(&unimplemented);
    b.SetMaxReceiveMessageSize(-1);
  });
  ASSERT_NE(router, nullptr);
  const int port = router->port();
  const auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };

  p2p::tracker::config::TrackerConfigImpl config;
  config.RouterUrl = "http://127.0.0.1:" + std::to_string(port);
  auto factory = GetConnFactory(commons::Context::Background(), config);
  auto first = factory({"ignored:1", "node-x"});
  auto second = factory({});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE((*first)->WaitForConnected(deadline()));

  // Only "http://" is taken off; any other scheme is the target as written.
  config.RouterUrl = "https://127.0.0.1:" + std::to_string(port);
  auto https = GetConnFactory(commons::Context::Background(), config)({});
  ASSERT_TRUE(https);
  EXPECT_FALSE((*https)->WaitForConnected(std::chrono::system_clock::now() +
                                          std::chrono::milliseconds(300)));

  auto [ended, cancel] = commons::WithCancel(commons::Context::Background());
  cancel();
  EXPECT_FALSE(GetConnFactory(ended, config)({}));
}

TEST(GetConnFactory, ChannelsCarryTheMessageSizeLimit) {
  namespace tracker_pb = com::tarvos::p2p::v1::tracker;
  tracker_pb::TrackerPeersResource::Service unimplemented;
  auto router = access_contracts::LoopbackServer::Start([&](grpc::ServerBuilder& b) {
    b.RegisterService(&unimplemented);
    b.SetMaxReceiveMessageSize(-1);
  });
  ASSERT_NE(router, nullptr);
  tracker_pb::ReportTrackerPeerAvailableRequest request;
  request.set_tracker_url(std::string(2 * 1048576, 'x'));
  struct Case {
    int64_t limitMb;
    grpc::StatusCode want;  // the server answers UNIMPLEMENTED to what reaches it
  } cases[] = {{1, grpc::StatusCode::RESOURCE_EXHAUSTED}, {3, grpc::StatusCode::UNIMPLEMENTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limitMb);
    p2p::tracker::config::TrackerConfigImpl config;
    config.RouterUrl = "http://" + router->address();
    config.MaximumMessageSizeMb = c.limitMb;
    auto channel = GetConnFactory(commons::Context::Background(), config)({});
    ASSERT_TRUE(channel);
    auto stub = tracker_pb::TrackerPeersResource::NewStub(*channel);
    grpc::ClientContext call;
    access_contracts::BoundCall(call);
    tracker_pb::ReportTrackerPeerAvailableResponse reply;
    EXPECT_EQ(stub->ReportTrackerPeerAvailable(&call, request, &reply).error_code(), c.want);
  }
}

}  // namespace
}  // namespace p2p::tracker::application
