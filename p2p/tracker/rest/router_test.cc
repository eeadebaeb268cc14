#include "p2p/tracker/rest/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/errors/error_response.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/tracker/rest/fake_auth_testutil.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace p2p::tracker::rest {
namespace {

namespace http = platform::http;
namespace auth = p2p::common::authentication;
using access_client::models::ServiceId;

const ServiceId kTracker{"tvmove", "node-a"};

// Runs the body, as on the leader, and counts the requests it saw.
class CountingGate final : public HaRestHandler {
 public:
  void Handle(p2p::common::handler::InternalContext& c, const LeaderFunc& body) const override {
    ++calls;
    body(c);
  }
  mutable std::atomic<int> calls = 0;
};

class TestRoutes final : public TrackerHandler {
 public:
  explicit TestRoutes(std::shared_ptr<CountingGate> gate) : gate_(std::move(gate)) {}
  HaRestHandlerPtr GetHaRestHandler() const override { return gate_; }
  std::vector<Route> Routes() const override {
    return {
        {"GET", "/tracker/echo/:name", false,
         [](p2p::common::handler::InternalContext& c) {
           c.JSON(200, {{"name", c.Param("name")}});
         }},
        {"GET", "/tracker/broken", true,
         [](p2p::common::handler::InternalContext&) { throw std::runtime_error("boom"); }},
    };
  }

 private:
  std::shared_ptr<CountingGate> gate_;
};

class TrackerRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler =
        InitTrackerHttpRouter(commons::Context::Background(), bearer_.GetLogger("trackerHandler"),
                              kTracker, std::make_shared<TestRoutes>(gate_),
                              std::make_shared<testing::FakeTrackerAuth>("admin-token", kTracker));
    server_ = http::NewServer({.host = "127.0.0.1", .port = 0}, handler);
    ASSERT_TRUE(server_->Start());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    server_->Shutdown();
    serving_.join();
  }
  http::testing::Reply Get(const std::string& path, const std::vector<std::string>& headers) {
    auto reply = http::testing::Fetch(
        "GET", "http://127.0.0.1:" + std::to_string(server_->port()) + path, headers);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : http::testing::Reply{};
  }

  std::shared_ptr<CountingGate> gate_ = std::make_shared<CountingGate>();
  std::shared_ptr<auth::LineSink> sink_ = std::make_shared<auth::LineSink>();
  auth::TestBearer bearer_{sink_};
  http::ServerPtr server_;
  std::thread serving_;
};

TEST_F(TrackerRouterTest, EveryRequestNeedsAnAdministratorTokenBeforeRouting) {
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::string words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/api/v3/p2p/tracker/echo/a",
       {},
       "parse token",
       "parsing of Bearer token of the Authorization header failed for request to "
       "/api/v3/p2p/tracker/echo/a from %s: must have a valid Bearer token but got "},
      {"/api/v3/p2p/nowhere?x=<1>",
       {"Authorization: Basic dXNlcjpwdw=="},
       "parse token",
       "parsing of Bearer token of the Authorization header failed for request to "
       "/api/v3/p2p/nowhere?x=<1> from %s: must have a valid Bearer token but got Basic [masked]"},
      {"/api/v3/p2p/tracker/echo/a",
       {"Authorization: Bearer user-token"},
       "assert token",
       "user is not admin"},
      {"/api/v3/p2p/nowhere",
       {"Authorization: Bearer user-token"},
       "assert token",
       "user is not admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = Get(c.path, c.headers);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
    // The client's address is the server's to know; take it from the body.
    std::string message = "token authentication failed to " + c.words + " for request from " +
                          c.path + ": " + c.error;
    if (auto at = message.find("%s"); at != std::string::npos) {
      auto from = reply.body.find(" from 127.0.0.1:");
      ASSERT_NE(from, std::string::npos) << reply.body;
      auto end = reply.body.find(':', from + 16);
      message.replace(at, 2, reply.body.substr(from + 6, end - from - 6));
    }
    EXPECT_EQ(reply.body, p2p::common::errors::GetErrorResponseBytes(403, message));
  }
  // The warn lines begin with an upper-case letter; the body keeps the lower-case one.
  size_t warned = 0;
  for (const auto& line : sink_->Lines()) {
    warned += line.starts_with("Token authentication failed to ");
    EXPECT_FALSE(line.starts_with("token authentication")) << line;
  }
  EXPECT_EQ(warned, cases.size());
}

TEST_F(TrackerRouterTest, AnAdministratorReachesTheRoutesAndThe404) {
  const std::vector<std::string> admin = {"Authorization: Bearer admin-token"};
  commons::sysconfig::testutil::FdCapture out(1);
  auto echo = Get("/api/v3/p2p/tracker/echo/a%3Cb", admin);
  auto missing = Get("/api/v3/p2p/nowhere", admin);
  auto broken = Get("/api/v3/p2p/tracker/broken", admin);
  std::string printed = out.Take();
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(echo.body, R"({"name":"a\u003cb"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(broken.status, 500);
  // Only the leader-only route went through the leader gate.
  EXPECT_EQ(gate_->calls, 1);
  // One request line each, on standard output.
  EXPECT_NE(printed.find("| 200 |"), std::string::npos) << printed;
  EXPECT_NE(printed.find("| 404 |"), std::string::npos) << printed;
  EXPECT_NE(printed.find("| 500 |"), std::string::npos) << printed;
}

TEST(ToUpperFirstLetterTest, Table) {
  EXPECT_EQ(ToUpperFirstLetter(""), "");
  EXPECT_EQ(ToUpperFirstLetter("a"), "A");
  EXPECT_EQ(ToUpperFirstLetter("ab"), "Ab");
  EXPECT_EQ(ToUpperFirstLetter("token x"), "Token x");
  EXPECT_EQ(ToUpperFirstLetter("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace p2p::tracker::rest
