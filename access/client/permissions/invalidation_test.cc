#include "access/client/permissions/invalidation.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "access/client/permissions/fakes_testutil.h"
#include "commons/base/context_testutil.h"
#include "commons/utils/jobutil/backoff.h"

namespace access_client::permissions {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using testing::FakeDirectory;
using testing::GroupNamed;
using testing::Permission;
using testing::UserNamed;

using commons::testutil::kBg;

commons::Error Status(commons::Code code) {
  return commons::Error(commons::kinds::ForCode(code), "from the script");
}

AffectedEntities Event(int type, std::vector<std::string> users = {},
                       std::vector<std::string> groups = {}) {
  return AffectedEntities{type, std::move(users), std::move(groups)};
}

// The access service as the subscriber sees it: each subscription attempt takes the next step
// of a script (a failure of the producer, of the call, or a stream with its items); once the
// items run out a stream blocks until its context ends, as a gRPC stream does.
class FakeAccess {
 public:
  struct Step {
    enum Kind { kNoClient, kNoCall, kStream } kind = kStream;
    std::vector<commons::Result<AffectedEntities>> items{};
  };

  // After the script, every attempt is of the kind `rest` (a stream without items).
  explicit FakeAccess(std::vector<Step> script, Step::Kind rest = Step::kNoClient)
      : script_(script.begin(), script.end()), rest_(rest) {}

  PermissionClientProducer Producer() {
    return [this](const commons::Context&) -> commons::Result<std::unique_ptr<PermissionClient>> {
      std::unique_lock lock(mu_);
      Step step{rest_, {}};
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
      ++attempts_;
      cv_.notify_all();
      if (step.kind == Step::kNoClient) {
        return commons::Unexpected(Status(commons::Code::kUnavailable));
      }
      return std::unique_ptr<PermissionClient>(std::make_unique<Client>(this, std::move(step)));
    };
  }

  // Hands an item to the open stream.
  void Push(commons::Result<AffectedEntities> item) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(item));
    cv_.notify_all();
  }

  int Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Waits until `n` receives have been asked for in all; false after 10 s.
  bool WaitReceives(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return receives_ >= n; });
  }
  std::optional<commons::Clock::time_point> LastDeadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }

 private:
  // Takes the items of the shared queue; blocks while it is empty, until its context ends.
  class Stream final : public AffectedStream {
   public:
    Stream(FakeAccess* access, commons::Context ctx) : access_(access), ctx_(std::move(ctx)) {
      reg_ = ctx_.OnDone([this] {
        std::lock_guard lock(access_->mu_);
        done_ = true;
        access_->cv_.notify_all();
      });
    }

    commons::Result<AffectedEntities> Recv() override {
      std::unique_lock lock(access_->mu_);
      ++access_->receives_;
      access_->cv_.notify_all();
      access_->cv_.wait(lock, [&] { return done_ || !access_->pending_.empty(); });
      if (!access_->pending_.empty()) {
        auto item = std::move(access_->pending_.front());
        access_->pending_.pop_front();
        return item;
      }
      return commons::Unexpected(Status(ctx_.Err()->code() == commons::Code::kDeadlineExceeded
                                            ? commons::Code::kDeadlineExceeded
                                            : commons::Code::kCancelled));
    }

   private:
    FakeAccess* access_;
    commons::Context ctx_;
    bool done_ = false;  // under access_->mu_
    commons::DoneRegistration reg_;
  };

  class Client final : public PermissionClient {
   public:
    Client(FakeAccess* access, Step step) : access_(access), step_(std::move(step)) {}
    commons::Result<std::unique_ptr<AffectedStream>> OnPermissionsAffected(
        const commons::Context& ctx) override {
      {
        std::lock_guard lock(access_->mu_);
        access_->deadline_ = ctx.Deadline();
        if (step_.kind == Step::kNoCall) {
          return commons::Unexpected(Status(commons::Code::kUnauthenticated));
        }
        access_->pending_.assign(step_.items.begin(), step_.items.end());
      }
      return std::unique_ptr<AffectedStream>(std::make_unique<Stream>(access_, ctx));
    }

   private:
    FakeAccess* access_;
    Step step_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  std::deque<commons::Result<AffectedEntities>> pending_;
  Step::Kind rest_;
  int attempts_ = 0;
  int receives_ = 0;
  std::optional<commons::Clock::time_point> deadline_;
};

// A sleeper that returns at once and records each wait; after `limit` waits it ends the lifetime.
class RecordingSleeper {
 public:
  explicit RecordingSleeper(size_t limit) : limit_(limit) {
    std::tie(lifetime_, cancel_) = commons::WithCancel(kBg);
  }
  commons::jobutil::BackoffSleeper Sleeper() {
    return [this](const commons::Context& ctx, commons::Duration d) -> commons::Status {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      if (waits_.size() >= limit_) {
        cancel_();
        done_.notify_all();
      }
      return ctx.Check();
    };
  }
  const commons::Context& lifetime() const { return lifetime_; }
  // The waits once the limit was reached (false after 10 s).
  bool WaitDone() {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, 10s, [&] { return waits_.size() >= limit_; });
  }
  std::vector<int64_t> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  const size_t limit_;
  commons::Context lifetime_{kBg};
  commons::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::vector<int64_t> waits_;
};

TEST(InvalidationSubscriberTest, FailedSubscriptionsWaitLongerUpToThreeSecondsAndEventsReset) {
  using Step = FakeAccess::Step;
  const auto unavailable =
      commons::Result<AffectedEntities>(commons::Unexpected(Status(commons::Code::kUnavailable)));
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::vector<int64_t> waits;
  };
  const std::vector<Case> cases = {
      {"producer keeps failing", {}, {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3000, 3000, 3000}},
      {"calls fail as well",
       {{Step::kNoCall}, {Step::kNoClient}, {Step::kNoCall}},
       {10, 20, 40, 80}},
      {"an event resets the wait",
       {{Step::kNoClient}, {Step::kNoClient}, {Step::kStream, {Event(2), unavailable}}},
       {10, 20, 10, 20}},
      {"a stream without events does not",
       {{Step::kNoClient}, {Step::kNoClient}, {Step::kStream, {unavailable}}},
       {10, 20, 40, 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDirectory dir;
    FakeAccess access(c.script);
    RecordingSleeper sleeper(c.waits.size());
    auto logger = std::make_shared<logging::RecordingLogger>();
    {
      InvalidationSubscriber subscriber(sleeper.lifetime(), dir.Caches(), access.Producer(), logger,
                                        {.cycle = {}, .sleep = sleeper.Sleeper()});
      ASSERT_TRUE(sleeper.WaitDone());
    }
    EXPECT_THAT(sleeper.Waits(), ElementsAreArray(c.waits));
    EXPECT_THAT(
        logger->Entries(),
        Contains(logging::RecordingLogger::Entry{
            "WARN",
            "Subscribe to permission cache invalidation - backoff failed: Context canceled"}));
  }
}

TEST(InvalidationSubscriberTest, EventsRemoveWhatTheyName) {
  FakeDirectory dir;
  for (std::string n : {"alice", "bob"}) dir.AddUser(UserNamed(n));
  dir.AddGroup(GroupNamed("g1"));
  dir.AddPermission(Permission("p", {{"alice", {"r"}}, {"bob", {"r"}}}, {{"g1", {"r"}}}));
  auto caches = dir.Caches();
  auto fill = [&] {
    for (std::string n : {"alice", "bob"}) {
      (void)caches.users->User(kBg, n);
      (void)caches.permissions->Permissions(kBg, n, {});
    }
    (void)caches.groups->Groups(kBg, {"g1"});
    (void)caches.permissions->Permissions(kBg, "", {"g1"});
  };
  fill();
  struct Loads {
    int alice, bob, groups, permissions;
    bool operator==(const Loads&) const = default;
  };
  auto loads = [&] {
    return Loads{dir.UserLoads("alice"), dir.UserLoads("bob"), dir.GroupLoads(),
                 dir.PermissionLoads()};
  };
  const Loads before = loads();

  FakeAccess access({}, FakeAccess::Step::kStream);
  auto [lifetime, stop] = commons::WithCancel(kBg);
  InvalidationSubscriber subscriber(lifetime, caches, access.Producer(), nullptr, {});
  ASSERT_TRUE(access.WaitReceives(1));

  // The next receive means the event before it has been applied.
  access.Push(Event(AffectedEntities::KEEP_ALIVE));
  ASSERT_TRUE(access.WaitReceives(2));
  fill();
  EXPECT_EQ(loads(), before);
  access.Push(Event(AffectedEntities::INVALIDATE, {"alice"}));
  ASSERT_TRUE(access.WaitReceives(3));
  fill();
  EXPECT_EQ(loads(), (Loads{before.alice + 1, before.bob, before.groups, before.permissions + 1}));
  access.Push(Event(AffectedEntities::INVALIDATE, {}, {"g1"}));
  ASSERT_TRUE(access.WaitReceives(4));
  fill();
  EXPECT_EQ(loads(),
            (Loads{before.alice + 1, before.bob, before.groups + 1, before.permissions + 2}));
  access.Push(Event(AffectedEntities::FULL_INVALIDATION));
  ASSERT_TRUE(access.WaitReceives(5));
  fill();
  EXPECT_EQ(loads(),
            (Loads{before.alice + 2, before.bob + 1, before.groups + 2, before.permissions + 5}));

  // The stream's deadline is one cycle away.
  auto deadline = access.LastDeadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline - commons::Clock::now(), 250s);
  EXPECT_LE(*deadline - commons::Clock::now(), 300s);

  // The lifetime's end breaks off the blocked receive; the subscriber does not come back.
  stop();
}

TEST(InvalidationSubscriberTest, AReceiveErrorEmptiesTheCachesUnlessCancelled) {
  FakeDirectory dir;
  dir.AddUser(UserNamed("alice"));
  auto caches = dir.Caches();
  (void)caches.users->User(kBg, "alice");
  const auto fail = [](commons::Code code) {
    return commons::Result<AffectedEntities>(commons::Unexpected(Status(code)));
  };
  using Step = FakeAccess::Step;

  {
    // UNAVAILABLE: emptied and subscribed again at once (no wait: an event came before).
    FakeAccess access({{Step::kStream, {Event(2), fail(commons::Code::kUnavailable)}}},
                      {Step::kStream});
    auto logger = std::make_shared<logging::RecordingLogger>();
    InvalidationSubscriber subscriber(kBg, caches, access.Producer(), logger, {});
    ASSERT_TRUE(access.WaitReceives(3));
    EXPECT_EQ(access.Attempts(), 2);
    (void)caches.users->User(kBg, "alice");
    EXPECT_EQ(dir.UserLoads("alice"), 2);
    EXPECT_THAT(logger->Entries(),
                Contains(logging::RecordingLogger::Entry{
                    "DEBUG",
                    "Clearing permission caches and attempting to resubscribe to invalidation "
                    "events"}));
  }
  {
    // The end of the subscription cycle (DEADLINE_EXCEEDED) empties them as well.
    (void)caches.users->User(kBg, "alice");
    FakeAccess access({}, Step::kStream);
    InvalidationSubscriber subscriber(kBg, caches, access.Producer(), nullptr,
                                      {.cycle = std::chrono::milliseconds(50), .sleep = {}});
    ASSERT_TRUE(access.WaitReceives(2));
    EXPECT_GE(access.Attempts(), 2);
    (void)caches.users->User(kBg, "alice");
    EXPECT_EQ(dir.UserLoads("alice"), 3);
  }
  {
    // CANCELLED: nothing emptied, no new subscription.
    FakeAccess access({{Step::kStream, {fail(commons::Code::kCancelled)}}}, {Step::kStream});
    auto logger = std::make_shared<logging::RecordingLogger>();
    const logging::RecordingLogger::Entry stopped{
        "INFO",
        "permissions cache invalidation gRPC stream stopped gracefully - immediate cache "
        "invalidation will not work without restart"};
    {
      InvalidationSubscriber subscriber(kBg, caches, access.Producer(), logger, {});
      for (int i = 0; i < 1000; ++i) {
        auto entries = logger->Entries();
        if (std::find(entries.begin(), entries.end(), stopped) != entries.end()) break;
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_THAT(logger->Entries(), Contains(stopped));
    EXPECT_EQ(access.Attempts(), 1);
    (void)caches.users->User(kBg, "alice");
    EXPECT_EQ(dir.UserLoads("alice"), 3);
  }
}

}  // namespace
}  // namespace access_client::permissions
