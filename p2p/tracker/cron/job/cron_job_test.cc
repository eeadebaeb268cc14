#include "p2p/tracker/cron/job/cron_job.h"

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/tracker/service/usage_recorder/usage_testutil.h"

namespace p2p::tracker::cron::job {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
namespace ut = p2p::tracker::service::usage_recorder::testing;

// Records what the holder asks of the scheduler and of the jobs.
struct Journal {
  void Add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

class JournalScheduler final : public Scheduler {
 public:
  explicit JournalScheduler(Journal& journal) : journal_(journal) {}
  commons::Result<EntryId> AddFunc(std::string_view expression, std::function<void()>) override {
    if (auto parsed = Parse(expression); !parsed) return commons::Unexpected(parsed.error());
    journal_.Add("add " + std::string(expression));
    return ++last_;
  }
  void Remove(EntryId id) override { journal_.Add("remove " + std::to_string(id)); }
  void Start() override {}
  void Stop() override {}
  void Wake() override {}

 private:
  Journal& journal_;
  EntryId last_ = 0;
};

class JournalJob final : public CronJob {
 public:
  JournalJob(Journal& journal, std::string expression, int n)
      : journal_(journal), expression_(std::move(expression)), n_(n) {}
  std::string GetExpression() override { return expression_; }
  std::function<void()> GetFunction() override {
    return [] {};
  }
  void Stop() override { journal_.Add("stop job " + std::to_string(n_)); }

 private:
  Journal& journal_;
  std::string expression_;
  int n_;
};

struct HolderFixture : ::testing::Test {
  std::function<void()> Add(std::string expression) {
    auto factory = [this, expression] {
      const int n = ++made;
      journal.Add("make job " + std::to_string(n));
      return std::make_shared<JournalJob>(journal, expression, n);
    };
    return AddCronJob(commons::Context::Background(), bearer.GetLogger("bootstrap"),
                      std::make_shared<JournalScheduler>(journal), factory, "CallHome", ha);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& line : bearer.service->Lines()) {
      if (line.find("cron job") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  Journal journal;
  int made = 0;
  ut::UsageBearer bearer;
  ut::SwitchedHaService ha;
};

TEST_F(HolderFixture, JobFollowsLeadership) {
  auto close = Add("5 3 ? * *");
  ASSERT_EQ(ha.leaderReactions.size(), 1u);
  ASSERT_EQ(ha.proxyReactions.size(), 1u);
  EXPECT_THAT(journal.Events(), ::testing::IsEmpty());

  ha.BecomeLeader();
  ha.BecomeFollower();
  ha.BecomeFollower();  // nothing left to remove
  ha.BecomeLeader();
  ha.BecomeLeader();  // a second term without a switch between replaces the job
  close();
  close();
  EXPECT_THAT(journal.Events(),
              ElementsAre("make job 1", "add 5 3 ? * *", "remove 1", "stop job 1",  //
                          "make job 2", "add 5 3 ? * *",                            //
                          "make job 3", "remove 2", "stop job 2", "add 5 3 ? * *",  //
                          "remove 3", "stop job 3"));
  EXPECT_THAT(
      Lines(),
      ElementsAre("Added cron job CallHome with cron expression 5 3 ? * * and cron job id 1",
                  "Removing cron job CallHome with id 1", "Removing cron job CallHome with id 0",
                  "Added cron job CallHome with cron expression 5 3 ? * * and cron job id 2",
                  "Removing cron job CallHome with id 2",
                  "Added cron job CallHome with cron expression 5 3 ? * * and cron job id 3",
                  "Removing cron job CallHome with id 3", "Removing cron job CallHome with id 0"));
}

TEST_F(HolderFixture, RefusedExpressionLeavesNoJob) {
  auto close = Add("* * * *");
  ha.BecomeLeader();
  EXPECT_THAT(journal.Events(), ElementsAre("make job 1", "stop job 1"));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Failed to add cron job for CallHome with error: "));
  EXPECT_EQ(lines[1], "Removing cron job  with id 0");
  close();
}

TEST(CallHomeExpression, ConfiguredOrADailyTimeBeforeFour) {
  std::mt19937_64 random(7);
  EXPECT_EQ(CallHomeExpression("*/5 * * * *", random), "*/5 * * * *");
  for (int i = 0; i < 200; ++i) {
    const std::string expression = CallHomeExpression("", random);
    EXPECT_THAT(expression, MatchesRegex(R"(([0-9]|[1-5][0-9]) [0-3] \? \* \*)"));
    EXPECT_TRUE(Parse(expression));
  }
}

}  // namespace
}  // namespace p2p::tracker::cron::job
