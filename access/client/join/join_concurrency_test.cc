// The join executor's rejoin guard and credentials swap under concurrent callers, with the join
// and the router faked (the REST layer behind the process-wide BaseClient, the router service
// behind its interface). Also built with ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/client/join/join.h"
#include "access/client/models/access_errors.h"
#include "access/client/rest/client_base.h"
#include "access/contracts/registry/registry.pb.h"
#include "commons/base/context_testutil.h"
#include "commons/base/format.h"

namespace access_client::join {
namespace {

using namespace std::chrono_literals;

using commons::testutil::kBg;
constexpr std::string_view kJoinKey = "000102030405060708090a0b0c0d0e0f";

// Answers each join with the next token "t1", "t2", ..., or with the armed error.
class FakeJoin final : public rest::ClientBase {
 public:
  commons::Status Create(const commons::Context&, const std::string& url, rest::HTTPClient&,
                         commons::http::header::Header, const std::string& contentType, std::string,
                         rest::Target* result) override {
    EXPECT_EQ(contentType, "text/plain");
    EXPECT_TRUE(url.ends_with("/api/v1/registry/join")) << url;
    int n = ++joins;
    if (failing.load()) {
      models::AccessErrors refused{400, {{"", "refused 100%s", ""}}};
      return commons::Unexpected(models::ToError(refused));
    }
    // Several joins at once would show here as overlapping calls.
    EXPECT_EQ(++inFlight, 1);
    std::this_thread::sleep_for(20ms);
    --inFlight;
    return result->Decode(commons::Sprintf(R"({"token":"t%d"})", n));
  }
  commons::Status Delete(const commons::Context&, const std::string&, rest::HTTPClient&,
                         commons::http::header::Header) override {
    return {};
  }
  commons::Status Find(const commons::Context&, const std::string&, rest::HTTPClient&,
                       commons::http::header::Header, rest::Target*) override {
    return {};
  }
  commons::Status Replace(const commons::Context&, const std::string&, rest::HTTPClient&,
                          commons::http::header::Header, std::string, rest::Target&) override {
    return {};
  }
  commons::Status Update(const commons::Context&, const std::string&, rest::HTTPClient&,
                         commons::http::header::Header, std::string, rest::Target*) override {
    return {};
  }

  std::atomic<int> joins{0};
  std::atomic<int> inFlight{0};
  std::atomic<bool> failing{false};
};

// Counts the calls; an unregistration may hang until its context ends, as a router that takes the
// call and never answers.
class FakeRouter final : public RouterService {
 public:
  const std::string& GrpcAddress() const override { return address_; }
  commons::Status RegisterService(const commons::Context&,
                                  const registry::RegisterServiceRequest&) override {
    ++registers;
    return {};
  }
  commons::Status UnregisterService(const commons::Context& ctx,
                                    const registry::UnregisterServiceRequest& request) override {
    ++unregisters;
    {
      std::lock_guard lock(mu);
      lastUnregister = request.service_id() + "/" + request.node_id();
    }
    if (hang.load()) {
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      return commons::Unexpected(*ctx.Err());
    }
    return {};
  }

  std::atomic<int> registers{0};
  std::atomic<int> unregisters{0};
  std::atomic<bool> hang{false};
  std::mutex mu;
  std::string lastUnregister;

 private:
  std::string address_ = "localhost:1";
};

class JoinExecutorConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rest::SetBaseClient(join_);
    auto info = std::make_shared<registry::RegisterServiceRequest>();
    info->set_service_id("tvmove@a1");
    info->set_node_id("n1");
    executor_ = InitExecutor(NewCredentialsService("http://d", "http://a", "t0"),
                             std::string(kJoinKey), info, std::nullopt, router_,
                             NewBootstrapLogger([this](const std::string& m) { Log(m); }, {}),
                             {.rejoinHold = 300ms, .routerCallTimeout = 200ms});
    executor_->SetResetCertFunc([this] { ++resets_; });
  }
  void TearDown() override { rest::ResetBaseClientForTest(); }

  void Log(const std::string& line) {
    std::lock_guard lock(logMu_);
    lines_.push_back(line);
  }

  std::shared_ptr<FakeJoin> join_ = std::make_shared<FakeJoin>();
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  JoinExecutorPtr executor_;
  std::atomic<int> resets_{0};
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(JoinExecutorConcurrencyTest, ConcurrentRejoinsRunOnceAndReadersSeeWholeRecords) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Readers check that each record they see is one of the installed ones, whole.
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto c = executor_->GetCredentials();
        const std::string& token = c->GetAdminToken();
        if ((token != "t0" && token != "t1") || c->GetAccessUrl() != "http://a") ++torn;
      }
    });
  }
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (!executor_->RejoinAndUpdateCredentials(kBg)) ++failed;
    });
  }
  for (auto& t : callers) t.join();
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(join_->joins.load(), 1);
  EXPECT_EQ(router_->unregisters.load(), 1);
  EXPECT_EQ(router_->registers.load(), 1);
  EXPECT_EQ(resets_.load(), 1);
  EXPECT_EQ(executor_->GetCredentials()->GetAdminToken(), "t1");
  EXPECT_EQ(router_->lastUnregister, "tvmove@a1/n1");
  std::lock_guard lock(logMu_);
  EXPECT_EQ(lines_.front(), "Performs rejoin");
}

TEST_F(JoinExecutorConcurrencyTest, ClaimsAreRefusedWhileARejoinRunsOrHolds) {
  auto rejoin = executor_->ClaimRejoin(kBg);
  ASSERT_TRUE(rejoin);
  // Refusals during the run and the hold start nothing.
  std::atomic<int> extraClaims{0};
  std::thread runner([&] { EXPECT_TRUE(rejoin()); });
  std::vector<std::thread> refusals;
  for (int i = 0; i < 4; ++i) {
    refusals.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (auto more = executor_->ClaimRejoin(kBg)) {
          ++extraClaims;
          (void)more();
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : refusals) t.join();
  runner.join();
  EXPECT_EQ(extraClaims.load(), 0);
  EXPECT_EQ(join_->joins.load(), 1);
  // After the hold, a fresh guard admits the next rejoin.
  auto next = executor_->ClaimRejoin(kBg);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next());
  EXPECT_EQ(join_->joins.load(), 2);
  EXPECT_EQ(executor_->GetCredentials()->GetAdminToken(), "t2");
}

TEST_F(JoinExecutorConcurrencyTest, AFailedRejoinKeepsTheCredentialsAndTheNextOneRunsAgain) {
  join_->failing = true;
  auto failed = executor_->RejoinAndUpdateCredentials(kBg);
  ASSERT_FALSE(failed);
  // The server's message is passed on as it came, percent signs and all.
  EXPECT_EQ(failed.error().message(),
            "cluster join: Failed joining the cluster; Error: refused 100%s");
  EXPECT_EQ(executor_->GetCredentials()->GetAdminToken(), "t0");
  EXPECT_EQ(resets_.load(), 0);
  EXPECT_EQ(router_->unregisters.load(), 1);
  EXPECT_EQ(router_->registers.load(), 0);

  join_->failing = false;
  ASSERT_TRUE(executor_->RejoinAndUpdateCredentials(kBg));
  EXPECT_EQ(executor_->GetCredentials()->GetAdminToken(), "t2");
  EXPECT_EQ(resets_.load(), 1);
}

// Waiters of a failed rejoin learn that it failed: they must not retry with the refused token as
// if a new one were in place.
TEST_F(JoinExecutorConcurrencyTest, WaitersGetTheOutcomeOfTheRejoinTheyWaitedFor) {
  for (bool fails : {true, false}) {
    join_->failing = fails;
    auto rejoin = executor_->ClaimRejoin(kBg);
    ASSERT_TRUE(rejoin);
    commons::Status ran;
    std::thread runner([&] { ran = rejoin(); });
    std::vector<commons::Status> waited(3);
    std::vector<std::thread> waiters;
    for (auto& w : waited) {
      waiters.emplace_back([&] { w = executor_->RejoinAndUpdateCredentials(kBg); });
    }
    for (auto& t : waiters) t.join();
    runner.join();
    EXPECT_EQ(ran.has_value(), !fails);
    for (const auto& w : waited) {
      ASSERT_EQ(w.has_value(), !fails) << fails;
      if (fails) {
        EXPECT_EQ(w.error().message(), ran.error().message());
      }
    }
  }
  EXPECT_EQ(join_->joins.load(), 2);
}

TEST_F(JoinExecutorConcurrencyTest, AnUnregistrationThatNeverAnswersEndsTheRejoin) {
  router_->hang = true;
  auto failed = executor_->RejoinAndUpdateCredentials(kBg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed unregistering to local router: context deadline exceeded");
  EXPECT_EQ(join_->joins.load(), 0);
  // The guard went back to idle.
  router_->hang = false;
  EXPECT_TRUE(executor_->RejoinAndUpdateCredentials(kBg));
  EXPECT_EQ(router_->unregisters.load(), 2);
}

TEST_F(JoinExecutorConcurrencyTest, AWaiterWhoseContextEndsStopsWaiting) {
  auto rejoin = executor_->ClaimRejoin(kBg);
  ASSERT_TRUE(rejoin);
  std::thread runner([&] { EXPECT_TRUE(rejoin()); });
  auto [ctx, cancel] = commons::WithTimeout(kBg, 50ms);
  auto waited = executor_->RejoinAndUpdateCredentials(ctx);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  cancel();
  runner.join();
}

}  // namespace
}  // namespace access_client::join
