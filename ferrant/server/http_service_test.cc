#include "ferrant/server/http_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrant/services/auth/fake_client_testutil.h"
#include "platform/http/recorder.h"

namespace ferrant::server {
namespace {

using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;

const std::vector<std::string> kTransferRoutes = {
    "/api/v1/blobinfo/new",     "/api/v1/replicate",   "/api/v1/bulk/upload/blob",
    "/api/v2/bulk/upload/blob", "/api/v1/upload/blob", "/api/v1/existing/parts"};

class FakeTokenService final : public services::auth::TokenService {
 public:
  commons::Status AssertToken(const commons::Context&, std::string_view token) override {
    seen = std::string(token);
    if (token == "admin") return {};
    return commons::Unexpected(commons::Errorf("user is not admin <&>"));
  }
  std::string seen;
};

class HttpServiceTest : public ::testing::Test {
 protected:
  void Build() {
    options_.authenticator = std::make_shared<services::auth::CallerAuthenticator>(
        [this]() -> httpclient::HttpClient& { return client_; });
    auto router = NewFerrantHttpHandler(options_);
    ASSERT_TRUE(router) << router.error().message();
    router_ = *router;
  }

  struct Reply {
    int status;
    std::string body;
    std::string content_type;
    int StatusCode() const { return status; }
    const std::string& Body() const { return body; }
  };

  Reply Serve(std::string method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    platform::http::Header h;
    for (auto& [name, value] : headers) h.Set(name, value);
    auto r = Request::New(std::move(method), std::move(target), h);
    EXPECT_TRUE(r);
    r->SetRemote("127.0.0.1", 5555);
    ResponseRecorder w;
    router_->Serve(*r, w);
    return {w.StatusCode(), w.Body(), w.SentHeaders().Get("Content-Type")};
  }

  HttpServiceOptions options_;
  services::auth::testutil::FakeClient client_;
  std::shared_ptr<const platform::http::Router> router_;
};

TEST_F(HttpServiceTest, PingAndUnknownPaths) {
  Build();
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    auto w = Serve(method, "/api/v1/ping");
    EXPECT_EQ(w.StatusCode(), 200) << method;
    EXPECT_EQ(w.Body(), "OK");
  }
  for (const char* path :
       {"/", "/api/v1/ping/", "/api/v1/unknown", "/api/v3/p2p", "/ferrant/api/v1/ping"}) {
    auto w = Serve("GET", path);
    EXPECT_EQ(w.StatusCode(), 404) << path;
    EXPECT_EQ(w.Body(), "404 page not found\n") << path;
  }
  auto w = Serve("GET", "/api/v3/p2p/x");
  EXPECT_EQ(w.StatusCode(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
}

TEST_F(HttpServiceTest, TrackerSlotServesBelowThePrefixButNotTheConfigurationRoute) {
  options_.tracker = std::make_shared<TrackerHandlerWrapper>();
  Build();
  options_.tracker->Set(
      [](Request& r, ResponseWriter& w) { (void)w.Write("tracker " + r.Path()); });
  EXPECT_EQ(Serve("GET", "/api/v3/p2p/").Body(), "tracker /api/v3/p2p/");
  EXPECT_EQ(Serve("POST", "/api/v3/p2p/peers/a").Body(), "tracker /api/v3/p2p/peers/a");
  auto w = Serve("GET", "/api/v3/p2p/configuration");
  EXPECT_EQ(w.StatusCode(), 403);
}

TEST_F(HttpServiceTest, ConfigurationRouteWithoutTokenServiceAlwaysRefuses) {
  Build();
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Authorization", "Bearer admin"}}, {{"Authorization", "Basic x"}}}) {
    auto w = Serve("GET", "/api/v3/p2p/configuration", headers);
    EXPECT_EQ(w.StatusCode(), 403);
    EXPECT_EQ(w.content_type, "application/json");
    EXPECT_TRUE(w.Body().starts_with(
        R"({"errors":[{"status":403,"message":"Token authentication failed for request for /api/v3/p2p/configuration from 127.0.0.1:5555: )"))
        << w.Body();
    EXPECT_TRUE(w.Body().ends_with(R"("}]})"));
  }
}

TEST_F(HttpServiceTest, ConfigurationRouteWithTokenService) {
  auto tokens = std::make_shared<FakeTokenService>();
  options_.token_service = tokens;
  bool enabled = false;
  options_.is_p2p_tracker_enabled = [&] { return enabled; };
  Build();

  auto ok = Serve("GET", "/api/v3/p2p/configuration", {{"Authorization", "Bearer admin"}});
  EXPECT_EQ(ok.StatusCode(), 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.Body(), R"({"enabled":false})");
  enabled = true;
  EXPECT_EQ(Serve("GET", "/api/v3/p2p/configuration", {{"Authorization", "Bearer admin"}}).Body(),
            R"({"enabled":true})");

  auto refused = Serve("GET", "/api/v3/p2p/configuration", {{"Authorization", "Bearer user"}});
  EXPECT_EQ(tokens->seen, "user");
  EXPECT_EQ(refused.StatusCode(), 403);
  EXPECT_EQ(
      refused.Body(),
      R"({"errors":[{"status":403,"message":"Token authentication failed for request for )"
      R"(/api/v3/p2p/configuration from 127.0.0.1:5555: user is not admin \u003c\u0026\u003e"}]})");
}

TEST_F(HttpServiceTest, TransferRoutesWithoutAuthenticationAnswer501) {
  for (const char* provider : {"", "None"}) {
    options_.authentication_provider = provider;
    Build();
    for (const auto& path : kTransferRoutes) {
      auto w = Serve("POST", path);
      EXPECT_EQ(w.StatusCode(), 501) << path;
      EXPECT_EQ(w.Body(), "");
    }
  }
  EXPECT_TRUE(client_.Calls().empty());
}

TEST_F(HttpServiceTest, TransferRoutesAskDepotry) {
  options_.authentication_provider = "Depotry";
  options_.depotry_base_url = "http://depotry:8081/";
  int reached = 0;
  options_.transfer.OnReplicate = [&](Request&, ResponseWriter& w) {
    ++reached;
    (void)w.Write("replicated");
  };
  Build();

  for (const auto& path : kTransferRoutes) {
    for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"Authorization", ""}}}) {
      auto w = Serve("POST", path, headers);
      EXPECT_EQ(w.StatusCode(), 401) << path;
      EXPECT_EQ(w.Body(), R"({"errors":[{"status":401,"message":"authentication is required"}]})");
      EXPECT_EQ(w.content_type, "");
    }
  }
  EXPECT_TRUE(client_.Calls().empty());

  client_.Reply(403, "nope <b>");
  auto refused = Serve("POST", "/api/v1/replicate", {{"Authorization", "Bearer bad"}});
  EXPECT_EQ(refused.StatusCode(), 403);
  EXPECT_EQ(refused.Body(), "nope <b>");
  EXPECT_EQ(refused.content_type, "");
  ASSERT_EQ(client_.Calls().size(), 1u);
  // Plain concatenation: the base URL's trailing slash stays.
  EXPECT_EQ(client_.Calls()[0].url, "http://depotry:8081//api/ferrant/authorized");
  EXPECT_EQ(client_.Calls()[0].method, "GET");

  client_.Reply(200, "");
  auto ok = Serve("POST", "/api/v1/replicate", {{"Authorization", "Bearer good"}});
  EXPECT_EQ(ok.StatusCode(), 200);
  EXPECT_EQ(ok.Body(), "replicated");
  EXPECT_EQ(reached, 1);
  auto other = Serve("POST", "/api/v1/upload/blob", {{"Authorization", "Bearer good"}});
  EXPECT_EQ(other.StatusCode(), 501);
  EXPECT_EQ(client_.Calls().size(), 2u);

  client_.Fail("connect: connection refused");
  auto down = Serve("POST", "/api/v1/replicate", {{"Authorization", "Bearer new"}});
  EXPECT_EQ(down.StatusCode(), 500);
  EXPECT_EQ(down.Body(), "connect: connection refused");
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace ferrant::server
