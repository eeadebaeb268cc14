#include "access/client/traceid_appender/traceid_appender.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/rpc/grpc_call.h"
#include "access/contracts/registry/registry.grpc.pb.h"

namespace access_client::traceid_appender {
namespace {

namespace registry = com::tarvos::router::v1::registry;
using commons::Context;

Context WithTrace(std::string id) {
  return commons::WithValue(Context::Background(), std::string(kUberTraceId), std::move(id));
}

TEST(TraceIdAppenderTest, AppendsTheSuppliersTraceIdWhenThereIsOne) {
  const TraceIdSupplier& def = DefaultTraceIdSupplier();
  EXPECT_EQ(def.OutgoingHeader, "uber-trace-id");
  EXPECT_EQ(def.Extract(WithTrace("abc:1")), "abc:1");
  EXPECT_EQ(def.Extract(commons::WithValue(Context::Background(), "uber-trace-id", 7)), "");

  Context traced = WithTrace("abc:1");
  EXPECT_EQ(OutgoingMetadata(AppendTraceIdToOutgoingRequest(traced, &def)),
            (Metadata{{"uber-trace-id", "abc:1"}}));
  EXPECT_TRUE(OutgoingMetadata(AppendTraceIdToOutgoingRequest(traced, nullptr)).empty());
  EXPECT_TRUE(OutgoingMetadata(AppendTraceIdToOutgoingRequest(WithTrace(""), &def)).empty());

  TraceIdSupplier custom{[](const Context&) { return std::string("t-9"); }, "X-Trace"};
  Context both = AppendTraceIdToOutgoingRequest(
      AppendToOutgoingContext(Context::Background(), "Authorization", "Bearer a"), &custom);
  EXPECT_EQ(OutgoingMetadata(both), (Metadata{{"authorization", "Bearer a"}, {"x-trace", "t-9"}}));
}

// The context kept for the access connection's interceptor lives no longer than its call: a
// thread that made a call does not hold on to that call's outgoing metadata afterwards.
TEST(PreparedCallTest, TheKeptContextLivesNoLongerThanItsCall) {
  auto sentinel = std::make_shared<int>(7);
  std::weak_ptr<int> alive = sentinel;
  {
    Context ctx = commons::WithValue(Context::Background(), "sentinel", std::move(sentinel));
    grpc::ClientContext call;
    {
      auto prepared = rpc::PrepareClientContext(ctx, call);
      auto taken = rpc::TakePreparedContext(&call);
      ASSERT_TRUE(taken);
      EXPECT_NE(taken->Value("sentinel"), nullptr);
      EXPECT_FALSE(rpc::TakePreparedContext(&call));  // taken once
    }
    {
      // A call on a channel without the interceptor: nobody takes the context.
      auto prepared = rpc::PrepareClientContext(ctx, call);
    }
    EXPECT_FALSE(rpc::TakePreparedContext(&call));
  }
  EXPECT_TRUE(alive.expired());
}

// Records what each call brought; the service id "wait" holds the call until the client cancels.
class Recorder final : public registry::ServiceResource::Service {
 public:
  struct Seen {
    std::multimap<std::string, std::string> metadata;
    std::chrono::system_clock::time_point deadline;
  };

  grpc::Status RegisterService(grpc::ServerContext* ctx,
                               const registry::RegisterServiceRequest* request,
                               registry::RegisterServiceResponse*) override {
    Seen seen;
    for (const auto& [k, v] : ctx->client_metadata()) {
      seen.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    seen.deadline = ctx->deadline();
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(std::move(seen));
    }
    if (request->service_id() == "wait") {
      started_.set_value();
      for (int i = 0; i < 30000 && !ctx->IsCancelled(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return grpc::Status::OK;
  }

  Seen Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.back();
  }
  std::promise<void> started_;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class GrpcCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&recorder_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = registry::ServiceResource::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  grpc::Status Call(const Context& ctx, std::string serviceId = "s") {
    registry::RegisterServiceRequest request;
    request.set_service_id(std::move(serviceId));
    registry::RegisterServiceResponse response;
    grpc::ClientContext call;
    rpc::PreparedCall bound = rpc::PrepareClientContext(ctx, call);
    return stub_->RegisterService(&call, request, &response);
  }

  Recorder recorder_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<registry::ServiceResource::Stub> stub_;
};

TEST_F(GrpcCallTest, CarriesMetadataAndDeadline) {
  auto [ctx, cancel] = commons::WithTimeout(
      AppendTraceIdToOutgoingRequest(WithTrace("abc:1:0:1"), &DefaultTraceIdSupplier()),
      std::chrono::hours(1));
  auto sent = std::chrono::system_clock::now();
  ASSERT_TRUE(Call(ctx).ok());
  Recorder::Seen seen = recorder_.Last();
  EXPECT_EQ(seen.metadata.count("uber-trace-id"), 1u);
  EXPECT_EQ(seen.metadata.find("uber-trace-id")->second, "abc:1:0:1");
  // Not a timing check: only that the hour reached the server rather than no deadline at all.
  EXPECT_GT(seen.deadline, sent + std::chrono::minutes(50));
  EXPECT_LT(seen.deadline, sent + std::chrono::minutes(70));
  cancel();
}

TEST_F(GrpcCallTest, EntriesGrpcCannotSendAreLeftOut) {
  Context ctx = Context::Background();
  ctx = AppendToOutgoingContext(ctx, "uber-trace-id", "tab\there");
  ctx = AppendToOutgoingContext(ctx, "x-accent", "caf\xc3\xa9");
  ctx = AppendToOutgoingContext(ctx, "bad key", "v");
  ctx = AppendToOutgoingContext(ctx, "x-raw-bin", std::string("\0\x01", 2));
  ctx = AppendToOutgoingContext(ctx, "x-ok", "fine");
  ASSERT_TRUE(Call(ctx).ok());
  Recorder::Seen seen = recorder_.Last();
  EXPECT_EQ(seen.metadata.count("uber-trace-id") + seen.metadata.count("x-accent") +
                seen.metadata.count("bad key"),
            0u);
  EXPECT_EQ(seen.metadata.find("x-raw-bin")->second, std::string("\0\x01", 2));
  EXPECT_EQ(seen.metadata.find("x-ok")->second, "fine");
}

TEST_F(GrpcCallTest, EndingTheContextCancelsTheCall) {
  auto [ctx, cancel] = commons::WithCancel(Context::Background());
  auto result = std::async(std::launch::async, [&, c = ctx] { return Call(c, "wait"); });
  recorder_.started_.get_future().wait();
  cancel();
  EXPECT_EQ(result.get().error_code(), grpc::StatusCode::CANCELLED);

  // A context that has ended already ends the call before it reaches the server.
  EXPECT_EQ(Call(ctx).error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace access_client::traceid_appender
