// platform-sim's node routers as a real process (fixtures in routers_testutil.h): the access
// API on a router port and the registry's view of registrations. HTTP routing and forwarding are
// in routers_http_test.cc, gRPC forwarding in routers_grpc_test.cc.
#include <gtest/gtest.h>

#include "standins/platform/routers_testutil.h"

namespace standins::testing::routers {
namespace {

TEST_F(RoutersTest, TheAccessServiceAnswersOnARouterPort) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  if (HasIpv6Loopback()) hosts.push_back("[::1]");
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    auto ping = Fetch({.url = commons::Sprintf("http://%s:%d/access/api/v1/system/ping", host,
                                               static_cast<int>(Port("n1")))});
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping->status, 200);
    EXPECT_EQ(ping->body, "OK");
  }
  auto info = Fetch({.url = Url("n1", "/access/api/v1/system/connection_info")});
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(json::parse(info->body)["grpc_info"], sim_->router_target("n1"));

  auto admin = sim_->Join("tvmove@n1", "n1");
  ASSERT_TRUE(admin) << admin.error().message();
  auto stub = config::PlatformConfigResource::NewStub(Channel("n1"));
  for (bool with_token : {true, false}) {
    grpc::ClientContext ctx;
    if (with_token) ctx.AddMetadata("authorization", "Bearer " + *admin);
    config::GetConfigRequest request;
    request.set_configkey("some_key");
    config::ConfigModel reply;
    auto st = stub->GetConfig(&ctx, request, &reply);
    EXPECT_EQ(st.error_code(), with_token ? grpc::StatusCode::OK
                                          : grpc::StatusCode::UNAUTHENTICATED)
        << st.error_message();
  }
}

TEST_F(RoutersTest, RegistrationsShowFieldForFieldAndUnregisteringEndsTheRoutes) {
  const int h1 = http_["n1"]->port(), g1 = grpc_["n1"]->port();
  const json expected_n1 = {
      {"serviceId", "tvmove@n1"},
      {"nodeId", "n1"},
      {"endpoints",
       {{{"port", h1},
         {"protocol", "HTTP1"},
         {"paths", {{{"match", "/ferrant/(.*)"}, {"replace", "/$1"}}}}},
        {{"port", g1},
         {"protocol", "HTTP2"},
         {"paths", {{{"match", "com.tarvos.p2p.*"}, {"replace", ""}}}}}}},
      {"healthCheckEndpoint", {{"port", h1}, {"path", "/api/v1/ping"}}}};
  auto registrations = sim_->Registrations();
  ASSERT_TRUE(registrations) << registrations.error().message();
  ASSERT_EQ(registrations->size(), 2u);
  EXPECT_EQ((*registrations)[0], expected_n1);
  EXPECT_EQ((*registrations)[1]["nodeId"], "n2");

  // Again under the same ids: replaced in its place, not added.
  auto again = Registration("n1", http_["n1"]->port(), grpc_["n1"]->port());
  again.mutable_health_check_endpoint()->set_path("/api/v2/ping");
  ASSERT_TRUE(Register(Port("n2"), again).ok());
  registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  ASSERT_EQ(registrations->size(), 2u);
  EXPECT_EQ((*registrations)[0]["healthCheckEndpoint"]["path"], "/api/v2/ping");

  // What the registry cannot route by is refused.
  for (auto broken : {std::string("/ferrant/(.*"), std::string()}) {
    auto bad = Registration("n3", 1000, 1001);
    if (!broken.empty()) {
      bad.mutable_endpoints(0)->mutable_paths(0)->set_match(broken);
    } else {
      bad.mutable_endpoints(0)->mutable_paths(0)->set_replace("/$1\r\nX-Evil: 1");
    }
    EXPECT_EQ(Register(Port("n1"), bad).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  auto routed = Fetch({.url = Url("n2", "/ferrant/api/v1/ping"),
                       .headers = {{"X-Tarvos-Route-To", "n1"}}});
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);
  ASSERT_TRUE(Unregister(Port("n2"), "tvmove@n1", "n1").ok());
  routed = Fetch({.url = Url("n2", "/ferrant/api/v1/ping"),
                  .headers = {{"X-Tarvos-Route-To", "n1"}}});
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 503) << routed->body;
  registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  ASSERT_EQ(registrations->size(), 1u);

  // Registry calls are journaled with the node whose port took them.
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  int registry_calls = 0;
  for (const auto& e : *journal) {
    if (e["method"] == "/com.tarvos.router.v1.registry.ServiceResource/UnregisterService") {
      ++registry_calls;
      EXPECT_EQ(e["node"], "n2");
      EXPECT_EQ(e["code"], "OK");
    }
  }
  EXPECT_EQ(registry_calls, 1);
}

}  // namespace
}  // namespace standins::testing::routers
