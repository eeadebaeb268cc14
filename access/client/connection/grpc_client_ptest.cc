// The process's gRPC connection against platform-sim as a real process: the interceptors'
// metadata, the rejoin on UNAUTHENTICATED for calls and streams, the bounded dial and Close.
#include "access/client/connection/grpc_client.h"

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/facade/bootstrap.h"
#include "access/client/logging/logger_testutil.h"
#include "access/client/rpc/grpc_call.h"
#include "access/client/testing/access_sim_testutil.h"
#include "access/contracts/config/platform_config.grpc.pb.h"
#include "access/contracts/token/token.grpc.pb.h"
#include "commons/base/context_testutil.h"
#include "standins/testing/ferrant_process.h"

namespace access_client::connection {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace token = ::com::tarvos::access::v1::token;
namespace config = ::com::tarvos::access::v1::config;

using commons::testutil::kBg;
constexpr const char* kExists = "/com.tarvos.access.v1.token.TokenResource/Exists";

class GrpcConnectionTest : public testing::AccessSimTest {
 protected:
  void SetUp() override {
    AccessSimTest::SetUp();
    logging::SetLogger(logger_);
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    logging::ResetLoggerForTest();
    AccessSimTest::TearDown();
  }

  // A router-mode client joined through the bootstrap.
  void Join() {
    auto client =
        facade::NewAccessClientBootstrap(RouterPort(), Registration(), sim_->join_key(), nullptr)
            ->InitClient(kBg, {});
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }

  // One unary call through the client's producer, as a service makes it.
  grpc::StatusCode Exists(const commons::Context& ctx = kBg) {
    auto channel = GetConnection(*client_->GetGrpcClientProducer(), ctx);
    EXPECT_TRUE(channel) << channel.error().message();
    if (!channel) return grpc::StatusCode::UNKNOWN;
    auto stub = token::TokenResource::NewStub(*channel);
    grpc::ClientContext call;
    auto done = rpc::PrepareClientContext(ctx, call);
    token::TokenExistsRequest request;
    request.set_token_id("jti-1");
    token::TokenExistsResponse reply;
    return stub->Exists(&call, request, &reply).error_code();
  }

  static size_t Joins() { return Entries("POST", kJoinTarget).size(); }

  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const auto& [level, message] : logger_->Entries()) {
      if (level == "ERROR") errors.push_back(message);
    }
    return errors;
  }

  std::shared_ptr<logging::RecordingLogger> logger_ = std::make_shared<logging::RecordingLogger>();
  facade::AccessClientPtr client_;
};

TEST_F(GrpcConnectionTest, CallsCarryTheAdminTokenAndTheTraceId) {
  ASSERT_NO_FATAL_FAILURE(Join());
  const commons::Context traced =
      commons::WithValue(kBg, std::string(traceid_appender::kUberTraceId), std::string("t-9"));
  const commons::Context emptyTrace =
      commons::WithValue(kBg, std::string(traceid_appender::kUberTraceId), std::string());
  EXPECT_EQ(Exists(traced), grpc::StatusCode::OK);
  EXPECT_EQ(Exists(), grpc::StatusCode::OK);
  EXPECT_EQ(Exists(emptyTrace), grpc::StatusCode::OK);
  auto calls = Entries(kExists);
  ASSERT_EQ(calls.size(), 3u);
  const std::string bearer = "Bearer " + client_->GetCredentials()->GetAdminToken();
  EXPECT_THAT(Metadata(calls[0], "authorization"), ElementsAre(bearer));
  EXPECT_THAT(Metadata(calls[0], "uber-trace-id"), ElementsAre("t-9"));
  EXPECT_THAT(Metadata(calls[1], "uber-trace-id"), IsEmpty());
  EXPECT_THAT(Metadata(calls[2], "uber-trace-id"), IsEmpty());
}

TEST_F(GrpcConnectionTest, RefusalsStartOneRejoinAndAnotherAfterTheHold) {
  ASSERT_NO_FATAL_FAILURE(Join());
  const std::string first = client_->GetCredentials()->GetAdminToken();
  ASSERT_TRUE(sim_->InvalidateAdminTokens());
  std::vector<std::future<grpc::StatusCode>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return Exists(); }));
  for (auto& c : calls) EXPECT_EQ(c.get(), grpc::StatusCode::UNAUTHENTICATED);

  ASSERT_TRUE(Eventually([] { return GrpcCount(kRegister) == 2; }));
  EXPECT_EQ(GrpcCount(kUnregister), 1u);
  EXPECT_EQ(Joins(), 2u);
  // The router counts the registration before the rejoin installs the new token.
  ASSERT_TRUE(Eventually([&] { return client_->GetCredentials()->GetAdminToken() != first; }));
  const std::string second = client_->GetCredentials()->GetAdminToken();
  EXPECT_NE(second, first);
  EXPECT_EQ(Exists(), grpc::StatusCode::OK);
  EXPECT_THAT(Metadata(Entries(kExists).back(), "authorization"), ElementsAre("Bearer " + second));

  // Refused again: during the hold nothing starts; the first refusal after it rejoins.
  ASSERT_TRUE(sim_->InvalidateAdminTokens());
  ASSERT_TRUE(Eventually([&] {
    (void)Exists();
    return GrpcCount(kUnregister) == 2;
  }));
  ASSERT_TRUE(Eventually([] { return GrpcCount(kRegister) == 3; }));
  EXPECT_EQ(Joins(), 3u);
  EXPECT_TRUE(Eventually([&] { return Exists() == grpc::StatusCode::OK; }));
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(GrpcConnectionTest, AStreamEndedAsUnauthenticatedStartsARejoin) {
  ASSERT_NO_FATAL_FAILURE(Join());
  auto channel = GetConnection(*client_->GetGrpcClientProducer(), kBg);
  ASSERT_TRUE(channel);
  auto stub = config::PlatformConfigResource::NewStub(*channel);
  grpc::ClientContext call;
  auto done = rpc::PrepareClientContext(kBg, call);
  config::OnConfigAffectedRequest request;
  auto reader = stub->OnConfigAffected(&call, request);
  ASSERT_TRUE(Eventually([] { return sim_->OpenStreams("config").value_or(0) == 1; }));
  EXPECT_EQ(GrpcCount(kUnregister), 0u);

  ASSERT_TRUE(sim_->EndStreams("config", "UNAUTHENTICATED", "gone"));
  config::AffectedConfigsResponse item;
  while (reader->Read(&item)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(Eventually([] { return GrpcCount(kRegister) == 2; }));
  EXPECT_EQ(GrpcCount(kUnregister), 1u);
}

TEST_F(GrpcConnectionTest, AnUnregistrationThatNeverAnswersEndsTheRejoinAtItsDeadline) {
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_TRUE(sim_->AddFault({{"grpc_method", kUnregister}, {"delay_ms", 60000}}));
  ASSERT_TRUE(sim_->InvalidateAdminTokens());
  EXPECT_EQ(Exists(), grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(Eventually([&] { return !Errors().empty(); }, std::chrono::seconds(40)));
  EXPECT_THAT(Errors(), ElementsAre("Failed performing rejoin: failed unregistering to local "
                                    "router: context deadline exceeded"));
  EXPECT_EQ(Joins(), 1u);
  // The guard came back: a refusal after the hold rejoins.
  ASSERT_TRUE(Eventually([&] {
    (void)Exists();
    return GrpcCount(kUnregister) == 2;
  }));
  ASSERT_TRUE(Eventually([] { return GrpcCount(kRegister) == 2; }));
  EXPECT_TRUE(Eventually([&] { return Exists() == grpc::StatusCode::OK; }));
}

TEST_F(GrpcConnectionTest, ProducersShareTheConnectionOfTheFirstDial) {
  ASSERT_NO_FATAL_FAILURE(Join());
  auto first = client_->GetGrpcClientProducer()->GetOrCreateGrpcClient(kBg);
  ASSERT_TRUE(first);
  // A direct-mode producer, whose own address would come from the connection information.
  auto executor = client_->GetJoinExecutor();
  auto direct = facade::NewAccessClientImplWithJoin(client_->GetCredentials(), nullptr, executor);
  auto second = direct->GetGrpcClientProducer()->GetOrCreateGrpcClient(kBg);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_THAT(Entries("GET", "/access/api/v1/system/connection_info"), IsEmpty());
}

// Producers at an address where nothing listens yet, without rejoins; `asked` runs when a dial
// asks for the address.
AccessGrpcClientProducerPtr ProducerAt(uint16_t port, const commons::Context& lifecycle,
                                       std::function<void()> asked = {}) {
  models::ConnectionInfo fixed{"127.0.0.1:" + std::to_string(port)};
  return NewGrpcClientProducer(
      lifecycle, [] { return std::string("t"); },
      [fixed, asked](const commons::Context&) -> commons::Result<models::ConnectionInfo> {
        if (asked) asked();
        return fixed;
      },
      nullptr, nullptr);
}

TEST_F(GrpcConnectionTest, ACallerWaitsForTheDialOnlyAsLongAsItsContextAllows) {
  const uint16_t port = standins::testing::FreePort();
  auto producer = ProducerAt(port, kBg);
  auto [shortCtx, cancel] = commons::WithTimeout(kBg, std::chrono::seconds(1));
  auto waited = producer->GetOrCreateGrpcClient(shortCtx);
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");

  // The dial went on and succeeds once the router listens.
  auto late = standins::testing::PlatformSim::Start(
      {.extra_args = {"--node", "n1=" + std::to_string(port)}});
  ASSERT_TRUE(late) << late.error().message();
  auto [ctx, cancelLong] = commons::WithTimeout(kBg, std::chrono::seconds(60));
  auto connected = producer->GetOrCreateGrpcClient(ctx);
  cancelLong();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ((*connected)->GetConnection()->GetState(false), GRPC_CHANNEL_READY);
}

TEST_F(GrpcConnectionTest, CloseEndsAPendingDialAndTheNextCallDialsAnew) {
  // Close only once the dial runs; the waiter's own bound keeps a mistake from hanging the test.
  std::promise<void> dialling;
  std::once_flag once;
  const standins::testing::ClosedPort nowhere;
  auto producer = ProducerAt(nowhere.port, kBg,
                             [&] { std::call_once(once, [&] { dialling.set_value(); }); });
  auto waiting = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = commons::WithTimeout(kBg, std::chrono::seconds(60));
    auto got = producer->GetOrCreateGrpcClient(ctx);
    cancel();
    return got;
  });
  dialling.get_future().wait();
  ASSERT_TRUE(producer->Close());
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "grpc connection closed");

  // Nothing was kept: a producer at a live address dials.
  auto live = ProducerAt(RouterPort(), kBg);
  auto connected = live->GetOrCreateGrpcClient(kBg);
  ASSERT_TRUE(connected) << connected.error().message();
}

}  // namespace
}  // namespace access_client::connection
