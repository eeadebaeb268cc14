// ferrant with the router on, against platform-sim (nodes n1 and n2) and depotry-sim: the join
// and registration at start-up, delivery through the router, the start-up failures, and the
// unregistration at shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "access/contracts/testing/loopback_server.h"

#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/platform_sim.h"

namespace ferrant::services::access {
namespace {

using nlohmann::json;
using standins::testing::DepotrySim;
using standins::testing::FerrantOptions;
using standins::testing::FerrantProcess;
using standins::testing::Fetch;
using standins::testing::FetchRequest;
using standins::testing::Listener;
using standins::testing::PlatformSim;
using standins::testing::PlatformSimOptions;
using namespace std::chrono_literals;

constexpr std::string_view kRegistry = "/com.tarvos.router.v1.registry.ServiceResource/";
constexpr std::string_view kJoined = "Cluster join: Successfully joined the cluster";
// depotry-sim's id is "tvdep@sim-node".
constexpr std::string_view kOwnId = "tvmove@sim-node";

// What the sim journaled, in order, as "rest <target>" and "grpc <method>" lines.
std::vector<std::string> Calls(const json& journal) {
  std::vector<std::string> calls;
  for (const auto& e : journal) {
    std::string surface = e.value("surface", "");
    if (surface == "rest") calls.push_back("rest " + e.value("target", ""));
    if (surface == "grpc") calls.push_back("grpc " + e.value("method", ""));
  }
  return calls;
}

// The Authorization value of a token the sim minted.
std::string Bearer(const json& minted) { return "Bearer " + minted["token"].get<std::string>(); }

// The position of the first call that starts with `prefix`, or -1.
int IndexOf(const std::vector<std::string>& calls, std::string_view prefix) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with(prefix)) return static_cast<int>(i);
  }
  return -1;
}

class RouterProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto depotry = DepotrySim::Start();
    ASSERT_TRUE(depotry) << depotry.error().message();
    depotry_ = std::move(*depotry);
    auto sim = PlatformSim::Start(PlatformSimOptions{
        .extra_args = {"--node", "n1", "--node", "n2", "--depotry", depotry_->base_url()}});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
  }

  void TearDown() override {
    // A test that paused the sim must not leave it stopped for the kill.
    if (sim_) ::kill(sim_->pid(), SIGCONT);
  }

  // The options of a ferrant on node n1 with the sim's join key.
  FerrantOptions Options() const {
    FerrantOptions o;
    o.depotry_base_url = depotry_->base_url();
    o.router_enabled = true;
    o.router_port = std::to_string(sim_->router_port("n1"));
    o.depo_node_id = "n1";
    o.join_key = sim_->join_key();
    return o;
  }

  std::unique_ptr<FerrantProcess> Launch(FerrantOptions options) {
    auto f = FerrantProcess::Start(std::move(options));
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }

  std::vector<std::string> JournaledCalls() const {
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? Calls(*journal) : std::vector<std::string>{};
  }

  std::unique_ptr<DepotrySim> depotry_;
  std::unique_ptr<PlatformSim> sim_;
};

TEST_F(RouterProcessTest, JoinsRegistersAndIsReachedThroughTheRouter) {
  auto f = Launch(Options());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  ASSERT_TRUE(f->WaitForLog(kJoined)) << f->Output();

  // The start-up's lines, in order.
  std::string log = f->ServiceLog();
  size_t at = 0;
  for (std::string_view line :
       {std::string_view("Registering to router"), std::string_view("Got join key"),
        std::string_view("initializing Access client via Router with "
                         "service info: "),
        kJoined}) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find(sim_->join_key()), std::string::npos) << "the join key reached the log";
  EXPECT_EQ(f->Output().find(sim_->join_key()), std::string::npos);

  auto calls = JournaledCalls();
  int ping = IndexOf(calls, "rest /access/api/v1/system/ping");
  int join = IndexOf(calls, "rest /access/api/v1/registry/join");
  int registered = IndexOf(calls, "grpc " + std::string(kRegistry) + "RegisterService");
  ASSERT_GE(ping, 0);
  EXPECT_LT(ping, join);
  EXPECT_LT(join, registered);

  auto registrations = sim_->Registrations();
  ASSERT_TRUE(registrations) << registrations.error().message();
  ASSERT_EQ(registrations->size(), 1u) << registrations->dump();
  const json& r = (*registrations)[0];
  EXPECT_EQ(r["serviceId"], kOwnId) << r.dump();
  EXPECT_EQ(r["nodeId"], "n1");
  json expected = json::parse(R"json([
    {"port": 0, "protocol": "HTTP1", "paths": [{"match": "/ferrant/(.*)", "replace": "/$1"}]},
    {"port": 8851, "protocol": "HTTP2", "paths": [{"match": "com.tarvos.p2p.*", "replace": ""}]}
  ])json");
  expected[0]["port"] = f->port();
  EXPECT_EQ(r["endpoints"], expected) << r.dump();
  EXPECT_EQ(r["healthCheckEndpoint"], (json{{"port", f->port()}, {"path", "/api/v1/ping"}}));

  // Under "/ferrant/" the router delivers to ferrant with the prefix removed.
  auto ping_reply = Fetch(FetchRequest{
      .url = "http://localhost:" + std::to_string(sim_->router_port("n1")) + "/ferrant/api/v1/ping",
      .timeout = 10000ms});
  ASSERT_TRUE(ping_reply) << ping_reply.error().message();
  EXPECT_EQ(ping_reply->status, 200);
  EXPECT_EQ(ping_reply->body, "OK");
}

// Answers every call OK with an empty message and keeps the method names it saw.
class AnyMethod final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      methods_.push_back(ctx->method());
    }
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&request_); }
      void OnReadDone(bool) override {
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer request_;
      grpc::Slice empty_{""};
      grpc::ByteBuffer reply_{&empty_, 1};
    };
    return new Reactor();
  }
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> methods_;
};

TEST_F(RouterProcessTest, TrackerCallsReachTheTrackerPortThroughTheRouter) {
  AnyMethod tracker;
  auto server = access_contracts::LoopbackServer::Start(
      [&](grpc::ServerBuilder& b) { b.RegisterCallbackGenericService(&tracker); });
  ASSERT_TRUE(server);
  FerrantOptions o = Options();
  o.ferrant_yaml =
      "p2p:\n  tracker:\n    internal:\n      port: " + std::to_string(server->port()) + "\n";
  auto f = Launch(std::move(o));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  ASSERT_TRUE(f->WaitForLog(kJoined)) << f->Output();

  auto channel = grpc::CreateChannel(sim_->router_target("n1"), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const std::string method = "/com.tarvos.p2p.tracker.v1.PeerTracking/PeerAvailable";
  grpc::ClientContext context;
  access_contracts::BoundCall(context);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), reply;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> status;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &reply, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    status = s;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return status.has_value(); });
  EXPECT_TRUE(status->ok()) << status->error_message();
  EXPECT_EQ(tracker.Methods(), std::vector<std::string>{method});
}

// The configuration route asks the access service whether a token is an administrator's, called
// directly and through the router.
TEST_F(RouterProcessTest, ConfigurationRouteAdmitsOnlyAdministrators) {
  auto f = Launch(Options());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  ASSERT_TRUE(f->WaitForLog(kJoined)) << f->Output();
  ASSERT_TRUE(sim_->PutUser("bob", json::object()));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  struct Case {
    const char* name;
    json mint;
    int status;
    std::string body;  // the whole body for 200, a part of the message for 403
  } cases[] = {
      {"administrator", {{"preset", "admin"}}, 200, R"({"enabled":false})"},
      {"user who is no administrator",
       {{"preset", "user"}, {"user", "bob"}},
       403,
       "user is not admin\"}]}"},
      {"expired administrator token",
       {{"preset", "admin"}, {"claims", {{"iat", now - 3700}, {"exp", now - 100}}}},
       403,
       "token verification error: "},
  };
  const std::string routed =
      "http://localhost:" + std::to_string(sim_->router_port("n1")) + "/ferrant";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = sim_->MintToken(c.mint);
    ASSERT_TRUE(token) << token.error().message();
    for (const std::string& base : {f->base_url(), routed}) {
      SCOPED_TRACE(base);
      auto reply = Fetch(FetchRequest{.url = base + "/api/v3/p2p/configuration",
                                      .headers = {{"Authorization", Bearer(*token)}}});
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, c.status) << reply->body;
      if (c.status == 200) {
        EXPECT_EQ(reply->body, c.body);
      } else {
        EXPECT_NE(reply->body.find(c.body), std::string::npos) << reply->body;
      }
    }
  }
}

// A stalled access service ends the check at its deadline, not at the client's own time-outs,
// and the other routes keep answering meanwhile.
TEST_F(RouterProcessTest, StalledAccessServiceEndsTheCheckAtItsDeadline) {
  auto f = Launch(Options());
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  ASSERT_TRUE(f->WaitForLog(kJoined)) << f->Output();
  auto admin = sim_->MintToken({{"preset", "admin"}});
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_EQ(::kill(sim_->pid(), SIGSTOP), 0);
  auto checked = std::async(std::launch::async, [&] {
    return Fetch(FetchRequest{.url = f->base_url() + "/api/v3/p2p/configuration",
                              .headers = {{"Authorization", Bearer(*admin)}},
                              .timeout = 90s});
  });
  // Meanwhile the rest of the API answers.
  for (int i = 0; i < 3; ++i) {
    auto ping = Fetch(FetchRequest{.url = f->base_url() + "/api/v1/ping", .timeout = 5000ms});
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ping->status, 200);
    std::this_thread::sleep_for(1s);
  }
  auto reply = checked.get();
  ::kill(sim_->pid(), SIGCONT);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 403);
  // The deadline may end the verification call or the shared-configuration read before it.
  EXPECT_NE(reply->body.find("token verification failed: "), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("context deadline exceeded"), std::string::npos) << reply->body;
}

TEST_F(RouterProcessTest, WaitsForTheJoinKeyWithoutCallingTheSim) {
  FerrantOptions o = Options();
  o.join_key.clear();
  auto f = Launch(std::move(o));
  ASSERT_TRUE(f);
  // Two rounds of waiting, and nothing sent meanwhile.
  ASSERT_TRUE(f->WaitForLog("Waiting for Join Key")) << f->Output();
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = f->ServiceLog();
    size_t first = log.find("Waiting for Join Key");
    if (log.find("Waiting for Join Key", first + 1) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(log.find("Waiting for Join Key", log.find("Waiting for Join Key") + 1),
            std::string::npos)
      << log;
  EXPECT_TRUE(JournaledCalls().empty());

  f->WriteJoinKeyFile(sim_->join_key());
  ASSERT_TRUE(f->WaitForLog(kJoined)) << f->Output();
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  EXPECT_EQ(f->ServiceLog().find(sim_->join_key()), std::string::npos);
  EXPECT_EQ(f->Output().find(sim_->join_key()), std::string::npos);
}

TEST_F(RouterProcessTest, StartUpFailuresExitWithStatusOne) {
  struct Case {
    std::string name;
    std::string router_port;  // empty: n1's
    json fault;               // null: none
    std::string message;
  } cases[] = {
      {"empty router port", "", nullptr, "Failed to parse router port "},
      {"letters in the router port", "8x", nullptr, "Failed to parse router url "},
      {"join refused",
       "-",
       {{"method", "POST"},
        {"path", "/access/api/v1/registry/join"},
        {"status", 401},
        {"body", R"({"errors":[{"code":"UNAUTHORIZED","message":"join key refused"}]})"},
        {"count", "always"}},
       "failed initializing Access client: cluster join: Failed joining the cluster; Error: join "
       "key refused"},
      {"join answered with an empty body",
       "-",
       {{"join", 200}, {"count", "always"}},
       "failed initializing Access client: cluster join: Failed joining the cluster; Error: Error "
       "response from service registry with no message, status code: 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Reset());
    if (!c.fault.is_null()) {
      ASSERT_TRUE(sim_->AddFault(c.fault));
    }
    FerrantOptions o = Options();
    if (c.router_port != "-") o.router_port = c.router_port;
    auto f = Launch(std::move(o));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->WaitExit(120s), 1) << f->Output();
    std::string log = f->ServiceLog();
    EXPECT_NE(log.find("[FATAL]"), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
  auto registrations = sim_->Registrations();
  ASSERT_TRUE(registrations);
  EXPECT_TRUE(registrations->empty()) << registrations->dump();
}

TEST_F(RouterProcessTest, OnlyTheExactTextTrueEnablesTheRouter) {
  FerrantOptions o = Options();
  o.router_enabled_text = "TRUE";
  auto f = Launch(std::move(o));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WaitReady()) << f->Output();
  auto admin = sim_->MintToken({{"preset", "admin"}});
  ASSERT_TRUE(admin) << admin.error().message();
  auto reply = Fetch(FetchRequest{.url = f->base_url() + "/api/v3/p2p/configuration",
                                  .headers = {{"Authorization", Bearer(*admin)}}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 403) << reply->body;
  EXPECT_EQ(f->ServiceLog().find("Registering to router"), std::string::npos);
  EXPECT_TRUE(JournaledCalls().empty());
}

TEST_F(RouterProcessTest, ShutdownUnregistersWithinItsBound) {
  Listener taken;
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "unregistration delayed by 60 s" : "unregistration answered");
    ASSERT_TRUE(sim_->Reset());
    if (slow) {
      ASSERT_TRUE(sim_->AddFault(
          {{"grpc_method", std::string(kRegistry) + "UnregisterService"}, {"delay_ms", 60000}}));
    }
    FerrantOptions o = Options();
    o.port = taken.port;
    auto f = Launch(std::move(o));
    ASSERT_TRUE(f);
    // Without a bound on the whole call the delayed one would keep the process for 60 s.
    EXPECT_EQ(f->WaitExit(40s), 1) << f->Output();

    auto journal = sim_->Journal();
    ASSERT_TRUE(journal) << journal.error().message();
    auto calls = Calls(*journal);
    int registered = IndexOf(calls, "grpc " + std::string(kRegistry) + "RegisterService");
    int unregistered = IndexOf(calls, "grpc " + std::string(kRegistry) + "UnregisterService");
    ASSERT_GE(registered, 0);
    ASSERT_GT(unregistered, registered) << journal->dump();
    std::string text = (*journal)[unregistered].value("text", "");
    EXPECT_NE(text.find(kOwnId), std::string::npos) << text;
    EXPECT_NE(text.find("\"n1\""), std::string::npos) << text;
    if (slow) {
      // The failure (the call's deadline, or the wait's) is logged and the exit goes on.
      std::string log = f->ServiceLog();
      size_t fatal = log.find("[FATAL]");
      ASSERT_NE(fatal, std::string::npos) << log;
      size_t error = log.rfind("[ERROR]", fatal);
      ASSERT_NE(error, std::string::npos) << log;
      std::string line = log.substr(error, fatal - error);
      EXPECT_TRUE(line.find("context deadline exceeded") != std::string::npos ||
                  line.find("Deadline Exceeded") != std::string::npos)
          << log;
    } else {
      auto registrations = sim_->Registrations();
      ASSERT_TRUE(registrations);
      EXPECT_TRUE(registrations->empty()) << registrations->dump();
    }
  }
}

}  // namespace
}  // namespace ferrant::services::access
