// The generated stubs and service bases over a real connection on the loopback interface.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include "access/contracts/config/platform_config.grpc.pb.h"
#include "access/contracts/registry/registry.grpc.pb.h"
#include "access/contracts/testing/loopback_server.h"

namespace access_contracts {
namespace {

namespace config = com::tarvos::access::v1::config;
namespace registry = com::tarvos::router::v1::registry;

// The wire paths that reached the server, in arrival order.
class MethodLog {
 public:
  void Add(const char* method) {
    std::lock_guard<std::mutex> lock(mu_);
    methods_.emplace_back(method);
  }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> lock(mu_);
    return methods_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> methods_;
};

class MethodRecorder : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }
};

class MethodRecorderFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MethodRecorderFactory(MethodLog& log) : log_(log) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    log_.Add(info->method());
    return new MethodRecorder;
  }

 private:
  MethodLog& log_;
};

class FakeRouter final : public registry::ServiceResource::Service {
 public:
  grpc::Status RegisterService(grpc::ServerContext*,
                               const registry::RegisterServiceRequest* request,
                               registry::RegisterServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mu_);
    registered_.push_back(request->service_id());
    return grpc::Status::OK;
  }
  grpc::Status UnregisterService(grpc::ServerContext*, const registry::UnregisterServiceRequest*,
                                 registry::UnregisterServiceResponse*) override {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such service");
  }
  std::vector<std::string> Registered() {
    std::lock_guard<std::mutex> lock(mu_);
    return registered_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> registered_;
};

// Sends an update and a keep-alive and finishes; with "fail-after-first" in the metadata it
// breaks off after the update instead.
class FakeConfigStore final : public config::PlatformConfigResource::Service {
 public:
  grpc::Status OnConfigAffected(
      grpc::ServerContext* context, const config::OnConfigAffectedRequest*,
      grpc::ServerWriter<config::AffectedConfigsResponse>* writer) override {
    config::AffectedConfigsResponse update;
    update.set_type(config::UPDATE);
    update.mutable_configuration()->set_configkey("leader_tracker");
    update.mutable_configuration()->set_revision(8);
    writer->Write(update);
    if (context->client_metadata().count("fail-after-first") > 0) {
      return grpc::Status(grpc::StatusCode::ABORTED, "stream broke");
    }
    config::AffectedConfigsResponse keep_alive;
    keep_alive.set_type(config::KEEP_ALIVE);
    writer->Write(keep_alive);
    return grpc::Status::OK;
  }
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = LoopbackServer::Start([this](grpc::ServerBuilder& builder) {
      builder.RegisterService(&router_);
      builder.RegisterService(&store_);
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
      factories.push_back(std::make_unique<MethodRecorderFactory>(log_));
      builder.experimental().SetInterceptorCreators(std::move(factories));
    });
    ASSERT_NE(server_, nullptr);
    channel_ = server_->NewChannel();
  }

  MethodLog log_;
  FakeRouter router_;
  FakeConfigStore store_;
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(LoopbackTest, UnaryCallReachesTheServiceOnItsWirePath) {
  auto stub = registry::ServiceResource::NewStub(channel_);
  registry::RegisterServiceRequest request;
  request.set_service_id("tvmove@node1");
  registry::RegisterServiceResponse response;
  grpc::ClientContext context;
  BoundCall(context);
  grpc::Status status = stub->RegisterService(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(router_.Registered(), std::vector<std::string>{"tvmove@node1"});
  EXPECT_EQ(log_.Methods(), std::vector<std::string>{
                                "/com.tarvos.router.v1.registry.ServiceResource/RegisterService"});
}

TEST_F(LoopbackTest, CallOnThePathBuiltByTheRuleReachesTheGeneratedHandler) {
  const std::string path = std::string("/") + "com.tarvos.router.v1.registry" + "." +
                           "ServiceResource" + "/" + "RegisterService";
  grpc::TemplatedGenericStub<registry::RegisterServiceRequest, registry::RegisterServiceResponse>
      generic(channel_);
  registry::RegisterServiceRequest request;
  request.set_service_id("tvmove@generic");
  registry::RegisterServiceResponse response;
  grpc::ClientContext context;
  BoundCall(context);
  std::promise<grpc::Status> done;
  generic.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                    [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(router_.Registered(), std::vector<std::string>{"tvmove@generic"});
}

TEST_F(LoopbackTest, FailuresArriveWithTheirCodeAndMessage) {
  auto router = registry::ServiceResource::NewStub(channel_);
  registry::UnregisterServiceResponse response;
  grpc::ClientContext context;
  BoundCall(context);
  grpc::Status status = router->UnregisterService(&context, {}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such service");

  // A method that the server does not implement answers UNIMPLEMENTED.
  auto store = config::PlatformConfigResource::NewStub(channel_);
  config::ConfigModel model;
  grpc::ClientContext get_context;
  BoundCall(get_context);
  EXPECT_EQ(store->GetConfig(&get_context, {}, &model).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(LoopbackTest, ServerStreamYieldsItsMessagesThenACleanEnd) {
  auto stub = config::PlatformConfigResource::NewStub(channel_);
  grpc::ClientContext context;
  BoundCall(context);
  auto reader = stub->OnConfigAffected(&context, config::OnConfigAffectedRequest());
  config::AffectedConfigsResponse first;
  config::AffectedConfigsResponse second;
  config::AffectedConfigsResponse extra;
  ASSERT_TRUE(reader->Read(&first));
  ASSERT_TRUE(reader->Read(&second));
  EXPECT_FALSE(reader->Read(&extra));
  grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  EXPECT_EQ(first.type(), config::UPDATE);
  EXPECT_EQ(first.configuration().configkey(), "leader_tracker");
  EXPECT_EQ(first.configuration().revision(), 8);
  EXPECT_EQ(second.type(), config::KEEP_ALIVE);
  EXPECT_FALSE(second.has_configuration());
  EXPECT_EQ(log_.Methods(),
            std::vector<std::string>{
                "/com.tarvos.access.v1.config.PlatformConfigResource/OnConfigAffected"});
}

TEST_F(LoopbackTest, BrokenStreamIsAFailureNotAnEnd) {
  auto stub = config::PlatformConfigResource::NewStub(channel_);
  grpc::ClientContext context;
  BoundCall(context);
  context.AddMetadata("fail-after-first", "1");
  auto reader = stub->OnConfigAffected(&context, config::OnConfigAffectedRequest());
  config::AffectedConfigsResponse message;
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_FALSE(reader->Read(&message));
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "stream broke");
}

}  // namespace
}  // namespace access_contracts
