// A server call's context, built from a real call on 127.0.0.1.
#include "access/client/server_call/grpc_server_call.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/traceid_appender/call_metadata.h"
#include "access/contracts/authentication/authentication.grpc.pb.h"
#include "access/contracts/testing/loopback_server.h"

namespace access_client::server_call {
namespace {

namespace auth = com::tarvos::access::v1::authentication;

// Keeps what the handler's context showed.
struct Seen {
  const traceid_appender::MetadataMap* md = nullptr;  // only compared with null
  traceid_appender::MetadataMap metadata;
  std::string peer;
  std::optional<commons::Clock::duration> left;  // until the deadline
  std::string ended;                             // the context's error once it ended
};

class Service final : public auth::AuthenticationResource::Service {
 public:
  grpc::Status VerifyToken(grpc::ServerContext* call, const auth::TokenVerifyRequest* request,
                           auth::TokenVerifyResponse*) override {
    ServerCall sc(*call, ServerCall::kWatch);
    const commons::Context& ctx = sc.context();
    seen = Seen{};
    seen.md = traceid_appender::IncomingMetadata(ctx);
    if (seen.md != nullptr) seen.metadata = *seen.md;
    seen.peer = traceid_appender::PeerAddress(ctx);
    if (auto d = ctx.Deadline()) seen.left = *d - commons::Clock::now();
    if (request->token() == "wait") {
      started = true;
      // Ends when the client cancels; the bound only keeps a broken test from hanging.
      (void)ctx.SleepFor(std::chrono::seconds(20));
      if (auto err = ctx.Err()) seen.ended = err->message();
    }
    return grpc::Status::OK;
  }
  Seen seen;
  std::atomic<bool> started{false};
};

class ServerCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = access_contracts::LoopbackServer::Start(
        [&](grpc::ServerBuilder& b) { b.RegisterService(&service); });
    ASSERT_NE(server, nullptr);
    stub = auth::AuthenticationResource::NewStub(server->NewChannel());
  }
  Service service;
  std::unique_ptr<access_contracts::LoopbackServer> server;
  std::unique_ptr<auth::AuthenticationResource::Stub> stub;
};

TEST_F(ServerCallTest, ContextCarriesMetadataPeerAndDeadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  context.AddMetadata("user-auth", "a");
  context.AddMetadata("user-auth", "b");
  context.AddMetadata("x-other", "o");
  auth::TokenVerifyRequest request;
  auth::TokenVerifyResponse reply;
  ASSERT_TRUE(stub->VerifyToken(&context, request, &reply).ok());
  EXPECT_EQ(service.seen.metadata, (traceid_appender::MetadataMap{
                                       {"user-auth", "a"}, {"user-auth", "b"}, {"x-other", "o"}}));
  EXPECT_TRUE(service.seen.peer.starts_with("127.0.0.1:")) << service.seen.peer;
  ASSERT_TRUE(service.seen.left);
  EXPECT_GT(*service.seen.left, std::chrono::seconds(1));
  EXPECT_LE(*service.seen.left, std::chrono::seconds(31));

  // Only what the transport adds: no metadata at all; no deadline either.
  grpc::ClientContext bare;
  ASSERT_TRUE(stub->VerifyToken(&bare, request, &reply).ok());
  EXPECT_EQ(service.seen.md, nullptr);
  EXPECT_FALSE(service.seen.left);

  // A far deadline (gRPC caps what it sends) arrives as a far deadline, not as an overflow.
  grpc::ClientContext far;
  far.set_deadline(std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 200));
  ASSERT_TRUE(stub->VerifyToken(&far, request, &reply).ok());
  ASSERT_TRUE(service.seen.left);
  EXPECT_GT(*service.seen.left, std::chrono::hours(24 * 365));
}

TEST_F(ServerCallTest, ClientCancelEndsTheContext) {
  grpc::ClientContext context;
  auth::TokenVerifyRequest request;
  request.set_token("wait");
  auth::TokenVerifyResponse reply;
  std::thread canceller([&] {
    while (!service.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    context.TryCancel();
  });
  grpc::Status st = stub->VerifyToken(&context, request, &reply);
  canceller.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  server.reset();  // waits for the handler
  EXPECT_EQ(service.seen.ended, "context canceled");
}

// The callback API: the reactor reports the cancel, which ends the context.
class CallbackService final : public auth::AuthenticationResource::CallbackService {
 public:
  grpc::ServerUnaryReactor* VerifyToken(grpc::CallbackServerContext* call,
                                        const auth::TokenVerifyRequest*,
                                        auth::TokenVerifyResponse*) override {
    return new Reactor(call, this);
  }
  std::atomic<bool> started{false};
  std::mutex mu;
  std::condition_variable cv;
  std::string ended;

 private:
  class Reactor final : public grpc::ServerUnaryReactor {
   public:
    Reactor(grpc::CallbackServerContext* call, CallbackService* owner)
        : sc_(*call, ServerCall::kHook), owner_(owner) {
      done_ = sc_.context().OnDone([this] {
        {
          std::lock_guard lock(owner_->mu);
          owner_->ended = sc_.context().Err()->message();
        }
        owner_->cv.notify_all();
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "ended"));
      });
      owner_->started = true;
    }
    void OnCancel() override { sc_.Cancelled(); }
    void OnDone() override { delete this; }

   private:
    ServerCall sc_;
    CallbackService* owner_;
    commons::DoneRegistration done_;
  };
};

TEST(ServerCallHookTest, ReactorCancelEndsTheContext) {
  CallbackService service;
  auto server = access_contracts::LoopbackServer::Start(
      [&](grpc::ServerBuilder& b) { b.RegisterService(&service); });
  ASSERT_NE(server, nullptr);
  auto stub = auth::AuthenticationResource::NewStub(server->NewChannel());
  grpc::ClientContext context;
  auth::TokenVerifyRequest request;
  auth::TokenVerifyResponse reply;
  std::thread canceller([&] {
    while (!service.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    context.TryCancel();
  });
  grpc::Status st = stub->VerifyToken(&context, request, &reply);
  canceller.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  std::unique_lock lock(service.mu);
  ASSERT_TRUE(
      service.cv.wait_for(lock, std::chrono::seconds(20), [&] { return !service.ended.empty(); }));
  EXPECT_EQ(service.ended, "context canceled");
}

TEST(ServerCallAddressTest, TransportAddresses) {
  const struct {
    const char* peer;
    const char* want;  // empty: no network address
  } cases[] = {
      {"ipv4:127.0.0.1:40312", "127.0.0.1:40312"},
      {"ipv4:10.0.0.5:8088", "10.0.0.5:8088"},
      {"ipv6:[::1]:8088", "[::1]:8088"},
      {"ipv6:%5B::1%5D:8088", "[::1]:8088"},
      {"ipv6:%5b2001:db8::7%5d:8088", "[2001:db8::7]:8088"},
      {"unix:/tmp/s", ""},
      {"unix-abstract:x", ""},
      {"", ""},
      {"ipv4:", ""},
      {"ipv4:127.0.0.1", ""},
      {"ipv4:127.0.0.1:", ""},
      {"ipv4::8088", ""},
      {"ipv4:127.0.0.1:80x", ""},
      {"ipv6:::1:40312", ""},
      {"ipv6:[]:40312", ""},
      {"ipv6:[::1]", ""},
      {"127.0.0.1:40312", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TransportAddress(c.peer), c.want) << c.peer;
}

}  // namespace
}  // namespace access_client::server_call
