// The follower's REST forwarding against a scripted router on a loopback port: what reaches the
// router, the reply mapping, which answers report the leader, and the forwarding's time-out.
#include "p2p/tracker/rest/ha_rest_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commons/io/reader.h"
#include "p2p/common/errors/error_response.h"
#include "p2p/common/handler/internal_context.h"
#include "p2p/tracker/service/ha/ha_testutil.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace p2p::tracker::rest {
namespace {

namespace ha = p2p::tracker::service::ha;
using namespace std::chrono_literals;

// What the scripted router saw of one request.
struct RoutedRequest {
  std::string method;
  std::string target;
  commons::http::header::Header headers;
  std::string body;
};

// Plays the router: records each request and answers the scripted status, headers and body,
// after `delay`.
class ScriptedRouter {
 public:
  ScriptedRouter() {
    server_ = platform::http::NewServer(
        {.host = "127.0.0.1", .port = 0},
        [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
          RoutedRequest seen{r.Method(), r.Target(), r.Headers(), ""};
          if (auto body = commons::io::ReadAll(r.Body()); body) seen.body = *body;
          std::unique_lock lock(mu_);
          seen_.push_back(std::move(seen));
          const int status = status_;
          const std::string body = body_;
          const auto headers = headers_;
          const auto delay = delay_;
          lock.unlock();
          std::this_thread::sleep_for(delay);
          for (const auto& [name, value] : headers) w.Headers().Add(name, value);
          w.SetStatus(status);
          (void)w.Write(body);
        });
    EXPECT_TRUE(server_->Start());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~ScriptedRouter() {
    server_->Shutdown();
    serving_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void Answer(int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
    delay_ = delay;
  }
  std::vector<RoutedRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<RoutedRequest> seen_;
  int status_ = 200;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::chrono::milliseconds delay_ = 0ms;
  platform::http::ServerPtr server_;
  std::thread serving_;
};

// Node "node-a" following "node-b", its leader-only route served on a loopback port; the
// cluster daemon runs, so a report shows as "Leader failed to respond, trying to replace it".
class HaRestFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.store->Put("leader_tracker", ha::LeaderJson("node-b"));
    daemon_ = std::thread([this] { fixture_.ha->StartHaDaemon(commons::Context::Background()); });
    // A report reaches only a running daemon, which raises the revision once it runs.
    ASSERT_TRUE(ha::Eventually(
        [&] { return fixture_.ha->GetRevision(commons::Context::Background()) >= 1; }));
    auto handler = NewHaRestHandler("node-a", "localhost:8852", router_.Url(), fixture_.ha,
                                    fixture_.bearer.GetLogger("haRestHandler"), NewHttpClient(2),
                                    {.forwardTimeout = 1s});
    server_ = platform::http::NewServer(
        {.host = "127.0.0.1", .port = 0},
        p2p::common::handler::CastContext(
            {[this, handler](p2p::common::handler::InternalContext& c) {
              handler->Handle(c, [this](p2p::common::handler::InternalContext& c) {
                ++ranHere_;
                c.JSON(200, {{"here", true}});
              });
            }}));
    ASSERT_TRUE(server_->Start());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown();
      serving_.join();
    }
    fixture_.ha->StopHaDaemon();
    daemon_.join();
  }
  platform::http::testing::Reply Call(std::string_view method, const std::string& target,
                                      std::vector<std::string> headers = {},
                                      const std::string& body = "") {
    auto reply = platform::http::testing::Fetch(
        method, "http://127.0.0.1:" + std::to_string(server_->port()) + target, headers, body);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : platform::http::testing::Reply{};
  }
  int Reports() { return fixture_.CountLines("Leader failed to respond, trying to replace it"); }
  void ExpectInternalError(const platform::http::testing::Reply& reply) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.Header("content-type"), "application/json");
    EXPECT_EQ(reply.body, p2p::common::errors::GetInternalServerErrorResponseBytes());
  }

  ha::HaFixture fixture_;
  ScriptedRouter router_;
  std::thread daemon_;
  platform::http::ServerPtr server_;
  std::thread serving_;
  std::atomic<int> ranHere_ = 0;
};

TEST_F(HaRestFollowerTest, ForwardsThePathQueryBodyAndEndToEndHeadersWithTheLeadersRouteTo) {
  router_.Answer(201, R"({"peers":[]})",
                 {{"Content-Type", "application/json; charset=utf-8"}, {"X-Leader", "b"}});
  auto reply = Call("POST", "/api/v3/p2p/tracker/peers?alive_only=true&x=a%20b",
                    {"Authorization: Bearer admin", "X-Tarvos-Route-To: node-z",
                     "Content-Type: text/plain", "Connection: close, X-Hop", "X-Hop: gone"},
                    "payload bytes");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"peers":[]})");
  EXPECT_EQ(reply.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.Header("x-leader"), "b");
  EXPECT_EQ(ranHere_, 0);

  auto seen = router_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/ferrant/api/v3/p2p/tracker/peers?alive_only=true&x=a%20b");
  EXPECT_EQ(seen[0].body, "payload bytes");
  EXPECT_EQ(seen[0].headers.Values("X-Tarvos-Route-To"), std::vector<std::string>{"node-b"});
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer admin");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].headers.Get("X-Hop"), "");
  EXPECT_EQ(Reports(), 0);
}

TEST_F(HaRestFollowerTest, EveryFailureIsOneInternalErrorAndOnlyTheRoutersAnswersReport) {
  struct Case {
    int status;
    bool reports;
  };
  int reports = 0;
  for (const Case& c : {Case{403, false}, Case{404, false}, Case{302, false}, Case{500, false},
                        Case{501, false}, Case{502, true}, Case{503, true}, Case{504, true}}) {
    SCOPED_TRACE(c.status);
    router_.Answer(c.status, std::string(300, 'x') + "tail");
    ExpectInternalError(Call("GET", "/api/v3/p2p/tracker/peers"));
    if (c.reports) {
      ++reports;
      // The daemon takes over; the next case follows node-b again.
      ASSERT_TRUE(ha::Eventually([&] { return fixture_.CountLines("Leader: {") == reports; }));
      fixture_.store->Put("leader_tracker", ha::LeaderJson("node-b"));
    }
    EXPECT_EQ(Reports(), reports);
  }
  // The warning holds at most 100 bytes of the leader's body.
  EXPECT_EQ(fixture_.CountLines("Received error from leader/router with code 503 and payload " +
                                std::string(100, 'x')),
            1);
  EXPECT_EQ(fixture_.CountLines("tail"), 3);  // only the unexpected codes' error lines hold it all
}

TEST_F(HaRestFollowerTest, AnUnreachableOrHungRouterIsOneInternalErrorWithoutAReport) {
  router_.Answer(200, "late", {}, 3s);
  const auto started = std::chrono::steady_clock::now();
  ExpectInternalError(Call("GET", "/api/v3/p2p/tracker/peers"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(fixture_.CountLines("Failed to forward request to leader {node-b:8852 node-b}"), 1);

  fixture_.store->Put("leader_tracker", ha::LeaderJson("node-a"));
  auto reply = Call("GET", "/api/v3/p2p/tracker/peers");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(ranHere_, 1);
  EXPECT_EQ(Reports(), 0);
}

}  // namespace
}  // namespace p2p::tracker::rest
